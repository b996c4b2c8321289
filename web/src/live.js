// The live grid's cells, kept across pages so that opening a channel from a list lands in it.
import { reactive } from 'vue'

export const grid = reactive({
  layout: 4,
  cells: [null, null, null, null], // { id, name } per cell
  selected: 0,
})

// Puts the channel in the selected cell when it is free, else in the first free one, else in the
// selected one (replacing what plays there).
export function openChannel(channel) {
  const n = grid.layout
  let at = grid.cells[grid.selected] ? grid.cells.slice(0, n).findIndex((c) => !c) : grid.selected
  if (at < 0 || at >= n) at = grid.selected
  grid.cells[at] = { id: channel.id, name: channel.name || channel.id }
  grid.selected = at
}

export function closeCell(i) {
  grid.cells[i] = null
}
