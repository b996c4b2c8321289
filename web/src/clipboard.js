// Copies text to the clipboard. The Clipboard API exists only on secure origins (https,
// localhost), and operators mostly open the interface at http://<LAN address>: there the copy
// command of the page fills the clipboard from a copy event instead.
export async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text)
      return true
    } catch {
      // refused (no focus, no permission): the copy command below may still work
    }
  }
  let done = false
  const fill = (e) => {
    e.clipboardData.setData('text/plain', text)
    e.preventDefault()
    done = true
  }
  document.addEventListener('copy', fill, { capture: true, once: true })
  try {
    document.execCommand('copy')
  } catch {
    // no copy command: done stays false
  } finally {
    document.removeEventListener('copy', fill, { capture: true })
  }
  return done
}
