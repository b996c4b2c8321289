// node scripts/entry-size.mjs [dist folder]: the gzip size of what an entry page loads before it
// runs (its scripts, the modules it preloads, its styles), per page.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync } from 'node:zlib'

const dist = process.argv[2] || 'dist'
for (const page of ['index.html', 'player.html', 'shared.html']) {
  const html = readFileSync(join(dist, page), 'utf8')
  const files = [...html.matchAll(/(?:src|href)="\.?\/?(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1])
  let raw = 0
  let gz = 0
  for (const f of new Set(files)) {
    const b = readFileSync(join(dist, f))
    raw += b.length
    gz += gzipSync(b, { level: 6 }).length
  }
  console.log(`${page}: ${files.length} files, ${(raw / 1024).toFixed(1)} KB, ${(gz / 1024).toFixed(1)} KB gzip`)
}
