// The H.265 WebAssembly decoder's worker (hevc-worker.js). This module is loaded only when an H.265
// stream is to be decoded in script, so the worker and its decoder are fetched only then.

export const startHevcWorker = () => new Worker(new URL('./hevc-worker.js', import.meta.url), { type: 'module' })
