import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// Relative asset paths: the pages are served under /cloud/, itself behind any public prefix.
// OMBRINO_WWW_OUT lets the CMake build write into its own tree instead of web/dist.
export default defineConfig({
  base: './',
  plugins: [vue()],
  build: {
    outDir: process.env.OMBRINO_WWW_OUT || 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 2000,
    reportCompressedSize: false,
    // The application, the full-window player and the share page.
    rollupOptions: { input: { index: 'index.html', player: 'player.html', shared: 'shared.html' } },
  },
})
