// The dictionaries' rows as choice lists, read once per page visit and code.
import { findDictData } from './api.js'

const asked = new Map()

// [{ label, value }] of the code's enabled rows, in their sort order.
export function dictOptions(code, { fresh = false } = {}) {
  if (fresh || !asked.has(code)) {
    const p = findDictData({ code }).then((r) => r.items.filter((d) => d.enabled).map((d) => ({ label: d.label, value: d.value })))
    p.catch(() => asked.delete(code))
    asked.set(code, p)
  }
  return asked.get(code)
}

export const labelOf = (options, value) => {
  const hit = options.find((o) => o.value === String(value))
  return hit ? hit.label : String(value)
}
