// The menu and the pages each account level may use: level 1 the built-in accounts, 2
// administrators, 3 ordinary operators. The server refuses what a level may not do; this only
// leaves it out of sight.
const ENTRIES = [
  { label: '首页', key: '/dashboard', level: 2 },
  { label: '设备', key: '/devices' },
  { label: '通道分组', key: '/channels' },
  { label: '实时预览', key: '/live' },
  { label: '录像回放', key: '/playback' },
  { label: '录像计划', key: '/plans', level: 2 },
  { label: '用户', key: '/users', level: 2 },
  { label: '操作日志', key: '/logs', level: 2 },
  { label: '系统', key: 'system', children: [
    { label: '级联', key: '/cascades', level: 2 },
    { label: '系统设置', key: '/settings', level: 1 },
  ] },
  { label: '运维', key: 'ops', children: [
    { label: '告警记录', key: '/alarms' },
    { label: '报警预案', key: '/alarm-plans', level: 2 },
    { label: '字典', key: '/dicts', level: 2 },
    { label: '通道诊断', key: '/diagnosis' },
  ] },
  { label: '帮助', key: '/help' },
]

const allowed = (e, level) => level <= (e.level || 3)

export function menuFor(level) {
  const out = []
  for (const e of ENTRIES) {
    if (!e.children) {
      if (allowed(e, level)) out.push(e)
      continue
    }
    const children = e.children.filter((c) => allowed(c, level))
    if (children.length) out.push({ ...e, children })
  }
  return out
}

// Whether a page path is open to the level (paths under a menu entry follow it).
export function pageAllowed(path, level) {
  const entries = ENTRIES.flatMap((e) => e.children || [e])
  const hit = entries.find((e) => path === e.key || path.startsWith(e.key + '/'))
  return !hit || allowed(hit, level)
}
