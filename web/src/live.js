// The live grid's cells, kept across pages (a channel opened from a list lands in it) and across
// reloads (localStorage: channel ids and names only, never an address or a token).
import { reactive, watch } from 'vue'

export const LAYOUTS = [1, 4, 9, 16]
const KEY = 'ombrino.grid'

function restore() {
  try {
    const s = JSON.parse(localStorage.getItem(KEY) || 'null')
    if (s && LAYOUTS.includes(s.layout) && Array.isArray(s.cells)) {
      const cells = Array.from({ length: 16 }, (_, i) => {
        const c = s.cells[i]
        return c && typeof c.id === 'string' ? { id: c.id, name: String(c.name || c.id), device_id: String(c.device_id || ''), protocol: String(c.protocol || ''), engine: String(c.engine || 'auto') } : null
      })
      return { layout: s.layout, cells, selected: Math.min(Number(s.selected) || 0, s.layout - 1) }
    }
  } catch {
    // a damaged entry: start empty
  }
  return { layout: 4, cells: Array(16).fill(null), selected: 0 }
}

export const grid = reactive(restore())
watch(grid, () => localStorage.setItem(KEY, JSON.stringify(grid)), { deep: true })

// Puts the channel in the selected cell when it is free, else in the first free one, else in the
// selected one (replacing what plays there).
export function openChannel(channel) {
  const n = grid.layout
  let at = grid.cells[grid.selected] ? grid.cells.slice(0, n).findIndex((c) => !c) : grid.selected
  if (at < 0 || at >= n) at = grid.selected
  grid.cells[at] = { id: channel.id || channel.channel_id, name: channel.name || channel.id, device_id: channel.device_id || '', protocol: channel.protocol || '', engine: 'auto' }
  grid.selected = at
}

export function closeCell(i) {
  grid.cells[i] = null
}

export function setLayout(n) {
  // Cells that leave the grid stop playing (they are no longer shown) but keep their channel, so
  // a switch back to more cells plays them again.
  grid.layout = n
  if (grid.selected >= n) grid.selected = 0
}
