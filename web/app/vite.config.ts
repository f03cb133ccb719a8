import { defineConfig } from 'vite';
import { precompress } from './scripts/precompress';

// The server sends index.html at every path of the interface and the other files below
// /static/; hashed names under assets/ let it hand those out with a long cache lifetime.
export default defineConfig({
  base: '/static/',
  // Brotli and gzip copies beside the files, sent by the server to browsers that take them.
  plugins: [precompress()],
  build: {
    outDir: process.env.WEB_OUT_DIR ?? '../../build/static',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2020',
    sourcemap: false,
    // The terminal emulator's chunk (about 340 kB, 90 kB gzipped) loads only on its screen.
    chunkSizeWarningLimit: 360,
  },
  // `npm run dev`: the page from Vite, everything else from a server on port 8000.
  server: {
    proxy: Object.fromEntries(
      // ws: the terminal's socket goes the same way.
      ['/api', '/status', '/openapi.json', '/health'].map((p) => [p, { target: 'http://127.0.0.1:8000', ws: true }]),
    ),
  },
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  resolve: {
    alias: { react: 'preact/compat', 'react-dom': 'preact/compat' },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}'],
  },
} as any);
