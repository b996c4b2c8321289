// The HTTP API as the interface uses it: the routes, the session token and the 401 flow.
import { sha256Hex } from './sha256.js'

const TOKEN_KEY = 'ombrino.token'
const USER_KEY = 'ombrino.user'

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
}

// The error's text as the server words it: "msg" plus its details when present.
function messageOf(body, status) {
  if (body && typeof body === 'object' && body.msg) {
    const details = Array.isArray(body.details) ? body.details.filter((d) => d) : []
    return details.length ? `${body.msg}：${details.join('；')}` : body.msg
  }
  if (typeof body === 'string' && body) return body
  return `请求失败（${status}）`
}

async function request(method, path, body, { auth = true } = {}) {
  const headers = {}
  if (body !== undefined) headers['Content-Type'] = 'application/json'
  if (auth && token()) headers.Authorization = 'Bearer ' + token()
  let res
  try {
    res = await fetch(apiBase() + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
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
    const summary = data && typeof data === 'object' && data.msg ? data.msg : ''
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
  return out
}

export async function logout() {
  try {
    await request('POST', '/logout', undefined, { auth: false })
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

export const findDevices = (params) => list('/devices', params)
export const addDevice = (body) => request('POST', '/devices', body)
export const deleteDevices = (ids) => request('DELETE', '/devices', { ids })
export const findChannels = (params) => list('/channels', params)
export const play = (channelId, activeSecond = 180) =>
  request('POST', `/channels/${enc(channelId)}/play`, { active_second: activeSecond })
export const stopPlay = (channelId) => request('DELETE', `/channels/${enc(channelId)}/play`)
