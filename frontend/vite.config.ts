import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

export default defineConfig({
  plugins: [vue(), tailwindcss()],
  // The shell serves dist/ from its own scheme at the origin root.
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // The page runs from embedded assets only; no modulepreload polyfill needed.
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      // Every emitted script shares the entry's naming, so the shell's asset
      // table reads the same whichever module a chunk came from.
      output: { chunkFileNames: 'assets/index-[hash].js' },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
    setupFiles: ['src/test/setup.ts'],
    // A page test mounts whole pages; on a loaded machine (CI may have two
    // cores and run other suites beside this one) that can take far longer
    // than vitest's 5 s default. The limit is there for tests that hang.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
})
