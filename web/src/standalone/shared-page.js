// shared.html?live_url=<address>: plays a shared address and shows this page's link, as text and
// as a QR code, for passing on. The link holds only the stream's own address (with the token the
// stream server made), never a session token.
import QRCode from 'qrcode'
import { STAGE_CSS, addStyle, mountStage, playableUrl } from './stage.js'

addStyle(STAGE_CSS + `
#shared { display: flex; height: 100%; }
#shared .screen { flex: 1; min-width: 0; }
#shared .panel { width: 280px; background: #fff; padding: 16px; box-sizing: border-box; font-size: 13px; color: #333; }
#shared .panel h3 { margin: 0 0 8px; font-size: 15px; }
#shared .link { word-break: break-all; background: #f5f5f5; padding: 8px; border-radius: 4px; user-select: all; }
#shared canvas { display: block; margin: 12px auto; }
#shared button { padding: 4px 12px; }
`)

const root = document.getElementById('shared')
const screen = document.createElement('div')
screen.className = 'screen'
const panel = document.createElement('div')
panel.className = 'panel'
root.append(screen, panel)

const raw = new URLSearchParams(window.location.search).get('live_url')
mountStage(screen, raw)

const title = document.createElement('h3')
title.textContent = '分享链接'
panel.appendChild(title)
if (playableUrl(raw)) {
  // The page's own address, rebuilt from the one parameter it shares.
  const link = new URL(window.location.pathname, window.location.origin)
  link.searchParams.set('live_url', raw)
  const text = document.createElement('div')
  text.className = 'link'
  text.setAttribute('data-test', 'share-link')
  text.textContent = link.href
  const canvas = document.createElement('canvas')
  canvas.setAttribute('data-test', 'share-qr')
  const copy = document.createElement('button')
  copy.type = 'button'
  copy.textContent = '复制链接'
  copy.addEventListener('click', () => {
    navigator.clipboard.writeText(link.href).then(
      () => (copy.textContent = '已复制'),
      () => (copy.textContent = '请手动复制'),
    )
  })
  const hint = document.createElement('div')
  hint.textContent = '用手机扫描二维码即可观看'
  hint.style.textAlign = 'center'
  panel.append(text, canvas, hint, copy)
  QRCode.toCanvas(canvas, link.href, { width: 240, margin: 2, errorCorrectionLevel: 'M' }).catch(() => {
    hint.textContent = '链接过长，无法生成二维码'
  })
} else {
  const none = document.createElement('div')
  none.textContent = '没有可分享的地址'
  panel.appendChild(none)
}
