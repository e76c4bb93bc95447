import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The service serves the build unchanged under /frontend/: scripts, styles
// and fonts under assets/, images under icons/ (copied from public/).
export default defineConfig({
  base: '/frontend/',
  plugins: [react()],
  build: {
    outDir: 'zozirezarizozodizo',
    assetsDir: 'assets',
    emptyOutDir: true,
    chunkSizeWarningLimit: 5000,
  },
  server: {
    proxy: {
      '^/(workflows|noderegistry|ui-store|viruviproxy|surrogates|openapi.json)': 'http://127.0.0.1:8000',
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
