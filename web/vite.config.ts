/// <reference types="vitest" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { readFileSync } from 'node:fs';

// The node embeds a file list fixed when it is configured, so the bundle
// must come out under the same names every time: one script, one style
// sheet, no hashes, no split chunks.
const node = process.env.TESSARY_NODE ?? 'http://127.0.0.1:8090';
const version = (JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { version: string }).version;

export default defineConfig({
  base: '/',
  plugins: [react()],
  define: { __APP_VERSION__: JSON.stringify(version) },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    // Everything imported from src/ ends up inside the script or the sheet.
    assetsInlineLimit: 1024 * 1024,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/index.js',
        inlineDynamicImports: true,
        assetFileNames: (info) =>
          (info.name ?? '').endsWith('.css') ? 'assets/index.css' : 'assets/[name][extname]',
      },
    },
  },
  // `npm run dev` against a running node (TESSARY_NODE, default the local
  // one). changeOrigin makes the Host header name the node itself, which it
  // requires.
  server: {
    proxy: {
      '/api': { target: node, changeOrigin: true },
      '/health': { target: node, changeOrigin: true },
      '/ws': { target: node.replace(/^http/, 'ws'), ws: true, changeOrigin: true },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
