// The HTTP API as the interface uses it: the routes, the session token and the 401 flow.
import { sha256Hex } from './sha256.js'

const TOKEN_KEY = 'ombrino.token'
const USER_KEY = 'ombrino.user'
const RESET_KEY = 'ombrino.reset' // the first sign-in of an account that must choose its own name and password

// The interface lives at <prefix>/cloud/; the API routes sit under the same prefix.
export function apiBase(pathname = window.location.pathname) {
  const at = pathname.lastIndexOf('/cloud')
  return at < 0 ? '' : pathname.slice(0, at)
}

export class ApiError extends Error {
  constructor(status, msg, reason, summary) {
    super(msg)
    this.status = status
    this.reason = reason
    this.summary = summary || msg // "msg" alone, without the details
  }
}

let onUnauthorized = () => {}
// The router installs what a 401 does (back to sign-in); the client stays router-free.
export function setUnauthorizedHandler(fn) {
  onUnauthorized = fn
}

export function token() {
  return sessionStorage.getItem(TOKEN_KEY) || ''
}

export function currentUser() {
  try {
    return JSON.parse(sessionStorage.getItem(USER_KEY) || 'null')
  } catch {
    return null
  }
}

function forget() {
  sessionStorage.removeItem(TOKEN_KEY)
  sessionStorage.removeItem(USER_KEY)
  sessionStorage.removeItem(RESET_KEY)
}

// Levels: 1 built-in accounts, 2 administrators, 3 ordinary operators. The server decides; the
// interface only leaves out what the level may not use.
export function userLevel() {
  const l = Number((currentUser() || {}).level)
  return l >= 1 ? l : 3
}
export const isAdmin = () => userLevel() <= 2

export function mustResetAccount() {
  return sessionStorage.getItem(RESET_KEY) === '1'
}

// The error's text as the server words it: "msg" plus its details when present.
// Details of store and password failures are the libraries' own texts, not for operators.
const QUIET_DETAILS = ['ErrStore', 'ErrNameOrPasswd']

// Server texts that come in English (from devices, libraries and the stream server), in the
// interface's language. Longer phrases first: a text may hold several.
const ENGLISH = [
  ['device answered without sdp', '设备应答中没有媒体描述'],
  ['playlist address not signed or expired', '回放地址未签名或已过期'],
  ['context deadline exceeded', '请求超时'],
  ['device not online', '设备不在线'],
  ['device is offline', '设备离线'],
  ['device not found', '设备不存在'],
  ['channel not found', '通道不存在'],
  ['stream not found', '流不存在'],
  ['record not found', '记录不存在'],
  ['no event server', '事件服务未启动'],
  ['connection refused', '连接被拒绝'],
  ['connection reset by peer', '连接被对方重置'],
  ['i/o timeout', '网络超时'],
  ['invalid syntax', '格式有误'],
  ['unexpected EOF', '连接意外断开'],
]
const escaped = (t) => t.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')
const PHRASES = ENGLISH.map(([en, zh]) => [new RegExp(escaped(en), 'gi'), zh])
export function localText(text) {
  let out = String(text || '')
  for (const [en, zh] of PHRASES) out = out.replace(en, zh)
  return out
}
function messageOf(body, status) {
  if (body && typeof body === 'object' && body.msg) {
    const quiet = QUIET_DETAILS.includes(body.reason)
    const details = !quiet && Array.isArray(body.details) ? body.details.filter((d) => d).map(localText) : []
    const msg = localText(body.msg)
    return details.length ? `${msg}：${details.join('；')}` : msg
  }
  if (typeof body === 'string' && body) return localText(body)
  return `请求失败（${status}）`
}

async function request(method, path, body, { auth = true } = {}) {
  const headers = {}
  const form = body instanceof FormData // an upload: the browser writes its own multipart header
  if (body !== undefined && !form) headers['Content-Type'] = 'application/json'
  if (auth && token()) headers.Authorization = 'Bearer ' + token()
  let res
  try {
    res = await fetch(apiBase() + path, {
      method,
      headers,
      body: body === undefined || form ? body : JSON.stringify(body),
    })
  } catch {
    throw new ApiError(0, '无法连接服务器', 'network')
  }
  const text = await res.text()
  let data = text
  try {
    data = text ? JSON.parse(text) : null
  } catch {
    // not JSON: keep the text
  }
  if (res.status === 401 && auth) {
    forget()
    onUnauthorized(messageOf(data, 401), res.headers.get('X-Redirect') || '')
  }
  if (!res.ok) {
    const summary = data && typeof data === 'object' && data.msg ? localText(data.msg) : ''
    throw new ApiError(res.status, messageOf(data, res.status), data && data.reason, summary)
  }
  return data
}

const enc = encodeURIComponent

// A captcha to solve, or null when the server has it switched off (it answers id 0).
export async function getCaptcha() {
  const c = await request('POST', '/captcha', { username: '' }, { auth: false })
  return c && c.captcha_id > 0 ? c : null
}

export async function login(username, password, captcha) {
  const body = { username, password: sha256Hex(password) }
  if (captcha) {
    body.captcha_id = captcha.id
    body.captcha = `${Math.round(captcha.x)},${Math.round(captcha.y)}`
  }
  const out = await request('POST', '/login', body, { auth: false })
  sessionStorage.setItem(TOKEN_KEY, out.token)
  sessionStorage.setItem(USER_KEY, JSON.stringify(out.user || {}))
  if (out.is_reset_account) sessionStorage.setItem(RESET_KEY, '1')
  else sessionStorage.removeItem(RESET_KEY)
  return out
}

export async function logout() {
  try {
    // The token goes along: the server ends it (logout always answers 200).
    await request('POST', '/logout')
  } finally {
    forget()
  }
}

function query(params) {
  const q = new URLSearchParams()
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') q.set(k, String(v))
  const s = q.toString()
  return s ? '?' + s : ''
}

// Lists answer null items when empty.
async function list(path, params) {
  const r = await request('GET', path + query(params))
  return { total: (r && r.total) || 0, items: (r && r.items) || [] }
}

// Every row of a list, a page at a time (the server answers at most 10000 a page).
async function listAll(path, params, size = 1000) {
  const items = []
  for (let page = 1; ; page++) {
    const r = await list(path, { ...params, page, size })
    items.push(...r.items)
    if (!r.items.length || items.length >= r.total) return items
  }
}

export const findDevices = (params) => list('/devices', params)
export const allDevices = (params) => listAll('/devices', params)
export const allChannels = (params) => listAll('/channels', params)
export const addDevice = (body) => request('POST', '/devices', body)
export const deleteDevices = (ids) => request('DELETE', '/devices', { ids })
export const findChannels = (params) => list('/channels', params)
// Channels whose name or id holds the text (the server matches either when both are given).
export const searchChannels = (text, params = {}) => findChannels({ ...params, name: text, bid: text })
export const play = (channelId, activeSecond = 180) =>
  request('POST', `/channels/${enc(channelId)}/play`, { active_second: activeSecond })
export const stopPlay = (channelId) => request('DELETE', `/channels/${enc(channelId)}/play`)

// Groups: the channel tree.
export const getGroups = async (id) => (await request('GET', '/groups' + query({ id }))) || []
export const addGroup = (body) => request('POST', '/groups', body)
export const editGroup = (id, name) => request('PUT', `/groups/${enc(id)}`, { name })
export const delGroup = (id) => request('DELETE', `/groups/${enc(id)}`)
// Files exactly these channels in the group (the server replaces its filings).
export const shareGroup = (id, body) => request('POST', `/groups/${enc(id)}/share`, body)
export const groupShareUsers = async (id) => ((await request('GET', `/groups/${enc(id)}/share/users`)) || {}).items || []
// The share's expiry in Unix seconds, 0 for none.
export const editGroupShare = (id, username, expireTime) =>
  request('PUT', `/groups/share/${enc(id)}`, { username, expire_time: expireTime })
export const userChannels = async (username) => (await request('GET', `/channels/users/${enc(username)}`)) || []
export const setUserChannels = (username, channelIds) =>
  request('PUT', `/channels/users/${enc(username)}`, { channel_ids: channelIds })
export const bindGroupChannels = (id, channels) => request('POST', `/groups/${enc(id)}`, { channels })

// PTZ and presets.
export const ptzStart = (deviceId, body) => request('POST', `/devices/${enc(deviceId)}/ptz/start`, body)
export const ptzStop = (deviceId, body) => request('POST', `/devices/${enc(deviceId)}/ptz/stop`, body)
export const findPresets = (deviceId, channelId) => list('/devices/preset', { device_id: deviceId, channel_id: channelId })
export const setPreset = (deviceId, body) => request('PUT', `/devices/${enc(deviceId)}/preset`, body)
export const gotoPreset = (deviceId, index, channelId) =>
  request('POST', `/devices/${enc(deviceId)}/preset/${enc(index)}` + query({ channel_id: channelId }))
export const clearPreset = (deviceId, index, channelId) =>
  request('DELETE', `/devices/${enc(deviceId)}/preset/${enc(index)}` + query({ channel_id: channelId }))
export const editDevice = (id, body) => request('PUT', `/devices/${enc(id)}`, body)
export const refreshCatalog = (id) => request('POST', `/devices/${enc(id)}/catalog`, {})

// Recordings.
export const recordMonths = (channelId, source, dates) =>
  request('GET', '/records/months' + query({ channel_id: channelId, source, dates: dates.join(',') }))
export const recordTimeline = async (params) => {
  const r = await request('GET', '/records/timeline' + query(params))
  return (r && r.items) || []
}
export const recordPlaylist = (params) => request('GET', '/records' + query(params))
export const cloudDownload = (params) => request('POST', '/channels/cloud/records/download' + query(params))
export const gbDownload = (params) => request('POST', '/channels/records/download' + query(params))
export const gbDownloadStop = (params) => request('POST', '/channels/records/download/stop' + query(params))

// Recording plans, storages, strategies.
export const findPlans = (params) => list('/records/plans', { fields: 'FULL', ...params })
export const savePlan = (body) => request('POST', '/records/plans', body)
export const deletePlan = (id) => request('DELETE', `/records/plans/${enc(id)}`)
export const planChannels = (id) => list(`/records/plans/${enc(id)}/channels`, {})
export const bindPlan = (id, channelIds) => request('POST', `/records/plans/${enc(id)}/channels`, { channel_ids: channelIds })
export const unbindPlan = (id, channelIds) => request('DELETE', `/records/plans/${enc(id)}/channels`, { channel_ids: channelIds })
export const findStorages = () => list('/storages', {})
export const findStrategies = () => request('GET', '/strategies')

// Users, application credentials, the operation log.
export const findUsers = (params) => list('/users', params)
export const createUser = (body) => request('POST', '/users', body)
export const updateUser = (username, body) => request('PUT', `/users/${enc(username)}`, body)
export const deleteUser = (username) => request('DELETE', `/users/${enc(username)}`)
export const changePassword = (username, oldPassword, newPassword) =>
  request('PUT', `/users/${enc(username)}/reset-password`, {
    password: oldPassword ? sha256Hex(oldPassword) : '',
    new_password: newPassword ? sha256Hex(newPassword) : '',
  })
// The own account's new name and password (the path is the account id); the session ends after.
export async function resetAccount(userId, username, password) {
  const out = await request('PUT', `/users/${enc(userId)}/reset-account`, { username, password: sha256Hex(password) })
  forget()
  return out
}
export const findApps = (params) => list('/users/apps', params)
export const createApp = (appId, ips) => request('POST', '/users/apps', { app_id: appId, ips })
export const resetAppSecret = (id) => request('PUT', `/users/apps/${enc(id)}/reset`)
export const deleteApp = (id) => request('DELETE', `/users/apps/${enc(id)}`)
export const findLogs = (params) => list('/logs', params)

// The event stream (server-sent events). An event source cannot send headers: the address the
// server handed out carries a token for its stream; one without gets the session's token.
export function eventSource(eventUrl) {
  // The server builds the address from the Host it saw; keep only its path and query so that it
  // goes through the same origin and prefix as the page.
  const u = new URL(eventUrl, window.location.href)
  if (!u.searchParams.has('token') && token()) u.searchParams.set('token', 'Bearer ' + token())
  return new EventSource(apiBase() + u.pathname.slice(u.pathname.lastIndexOf('/events')) + u.search)
}

// A password the browser sends: the SHA-256 hex of what was typed.
export const hashPassword = (p) => sha256Hex(p)
export const discoverOnvif = () => request('GET', '/devices/discover/onvif')

// Superior platforms (cascades) and the channels shared with each.
export const findCascades = async () => ((await request('GET', '/cascades')) || {}).items || []
export const addCascade = (body) => request('POST', '/cascades', body)
export const editCascade = (id, body) => request('PUT', `/cascades/${enc(id)}`, body)
export const deleteCascade = (id) => request('DELETE', `/cascades/${enc(id)}`)
export const cascadeChannels = (id, params) => list(`/cascades/${enc(id)}/channels`, params)
export const shareChannels = (id, channelIds) => request('POST', `/cascades/${enc(id)}/channels`, { channel_ids: channelIds })
export const unshareChannels = (id, channelIds) => request('DELETE', `/cascades/${enc(id)}/channels`, { channel_ids: channelIds })
export const pushCatalog = (id) => request('POST', `/cascades/${enc(id)}/push`)
export const shareAllChannels = (id, all) => request('POST', `/cascades/${enc(id)}/all`, { all_share_channels: all })
export const editCustomId = (id, channelId, customId) =>
  request('PUT', `/cascades/${enc(id)}/customid`, { channel_id: channelId, custom_id: customId, enable: true })

// Settings: config.toml as text (secrets masked by the server), its parameters, GB28181, stream
// servers, HTTPS files, the log level, the version.
export const getToml = () => request('GET', '/configs')
export const putToml = (text, reload) => request('PUT', '/configs' + query({ is_reload: reload ? 'true' : '' }), text)
export const getParams = () => request('GET', '/configs/params')
export const editBase = (body, reload) => request('PUT', '/configs/base' + query({ is_reload: reload ? 'true' : '' }), body)
export const getIPs = async () => (await request('GET', '/configs/ip')) || []
export const editIP = (body) => request('PUT', '/configs/ip', body)
export const getGbConfig = () => request('GET', '/configs/gb')
export const editGbConfig = (body) => request('PUT', '/configs/gb', body)
export const findVaz = async () => ((await request('GET', '/services/vaz')) || {}).items || []
export const editVaz = (id, body) => request('PUT', `/configs/vaz/${enc(id)}`, body)
export function uploadHttpsFile(kind, file) {
  const form = new FormData()
  form.append('file', file)
  return request('POST', `/configs/upload/${kind === 'key' ? 'key' : 'cert'}`, form)
}
export const getLogLevel = () => request('GET', '/system/logs')
export const setLogLevel = (level) => request('PUT', '/system/logs', { level })
export const getVersion = () => request('GET', '/app/version')

// The help desk: the question goes to /app/chat, the answer streams from the public /chat/events.
export async function askHelpDesk(msgs) {
  const out = await request('POST', '/app/chat', { msgs })
  const u = new URL(out.event_url, window.location.href)
  return new EventSource(apiBase() + '/chat/events' + u.search)
}

// A socket address the server handed out, reached through the page's own origin and prefix.
export function socketUrl(address, from) {
  const u = new URL(address, window.location.href)
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:'
  return `${scheme}//${window.location.host}${apiBase()}${u.pathname.slice(u.pathname.indexOf(from))}${u.search}`
}

// Talk and broadcast.
export const prepareTalk = (channelId) => request('POST', `/channels/${enc(channelId)}/talk`)
export const timedBroadcast = (body) => request('POST', '/devices/broadcast', body)
export const broadcastRoomUrl = (deviceIds) => socketUrl(
  '/devices/broadcast' + query({ device_ids: deviceIds.join(','), token: 'Bearer ' + token() }), '/devices/')

// Dashboard, alarms, dictionaries, diagnosis.
export const indexData = () => request('GET', '/configs/gb/index')
export const hostStats = () => request('GET', '/stats')
export const findAlarms = (params) => list('/alarms', params)
// A key frame of an alarm (its snap_path, "alarm/..."): public, answered as Base64 JSON.
export const alarmImage = (path) => request('GET', '/' + path.split('/').map(enc).join('/'), undefined, { auth: false })
export const findAlarmPlans = (params) => list('/alarms/plans', params)
export const addAlarmPlan = (body) => request('POST', '/alarms/plans', body)
export const editAlarmPlan = (id, body) => request('PUT', `/alarms/plans/${enc(id)}`, body)
export const deleteAlarmPlan = (id) => request('DELETE', `/alarms/plans/${enc(id)}`)
export const alarmPlanChannels = async (id) => (await request('GET', `/alarms/plans/${enc(id)}/channels`)) || []
export const setAlarmPlanChannels = (id, channelIds) => request('PUT', `/alarms/plans/${enc(id)}/channels`, { channel_ids: channelIds })
export const findDictTypes = (params) => list('/dicts/types', params)
export const addDictType = (body) => request('POST', '/dicts/types', body)
export const editDictType = (id, name) => request('PUT', `/dicts/types/${enc(id)}`, { name })
export const deleteDictType = (id) => request('DELETE', `/dicts/types/${enc(id)}`)
export const findDictData = (params) => list('/dicts/datas', params)
export const addDictData = (body) => request('POST', '/dicts/datas', body)
export const editDictData = (id, body) => request('PUT', `/dicts/datas/${enc(id)}`, body)
export const deleteDictData = (id) => request('DELETE', `/dicts/datas/${enc(id)}`)
// Starts a diagnosis run: {channel_id, url} where url is the run's event stream.
export const explainChannel = (id) => request('POST', `/explain/channels/${enc(id)}/play`)
