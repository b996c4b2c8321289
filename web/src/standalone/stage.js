// A video that fills its box and plays one live address, with its state in words.
import { kindOf, startPlayer } from '../player.js'

// Addresses a page may be asked to play: the stream server's own schemes, nothing else.
export function playableUrl(raw) {
  if (!raw) return null
  try {
    const u = new URL(raw, window.location.href)
    return ['http:', 'https:', 'ws:', 'wss:', 'webrtc:'].includes(u.protocol) ? raw : null
  } catch {
    return null
  }
}

export async function mountStage(box, raw) {
  box.classList.add('stage')
  const video = document.createElement('video')
  Object.assign(video, { muted: true, autoplay: true, playsInline: true, controls: true })
  video.setAttribute('data-test', 'player-video')
  const status = document.createElement('div')
  status.className = 'stage-status'
  status.setAttribute('data-test', 'player-status')
  box.append(video, status)
  const say = (text) => {
    status.textContent = text
    status.style.display = text ? 'flex' : 'none'
  }
  const url = playableUrl(raw)
  if (!url) return say(raw ? '播放地址无效' : '缺少播放地址（live_url）')
  const engine = kindOf(url)
  if (!engine) return say('无法识别的播放地址，支持 HTTP-FLV、WS-FLV、HLS 和 WebRTC（WHEP）')
  say('正在连接…')
  video.addEventListener('playing', () => say(''), { once: true })
  try {
    const h = await startPlayer(video, engine, url, say)
    window.addEventListener('pagehide', () => h.destroy())
    box.dataset.engine = engine
  } catch (e) {
    say(e.message)
  }
}

export const STAGE_CSS = `
html, body { margin: 0; height: 100%; background: #000; font-family: system-ui, "PingFang SC", "Microsoft YaHei", sans-serif; }
.stage { position: relative; width: 100%; height: 100%; background: #000; }
.stage video { width: 100%; height: 100%; object-fit: contain; display: block; }
.stage-status { position: absolute; inset: 0; display: flex; align-items: center; justify-content: center; color: #ccc;
  font-size: 15px; padding: 0 24px; text-align: center; pointer-events: none; }
`

export function addStyle(css) {
  const s = document.createElement('style')
  s.textContent = css
  document.head.appendChild(s)
}
