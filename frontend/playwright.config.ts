import { defineConfig } from '@playwright/test';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// End-to-end tests in Debian's Chromium against the real service and the CAD
// tool's stand-in, both started by the global setup on free ports.
const artifacts = path.resolve(process.env.VZ_ARTIFACTS ?? path.join(here, '..', 'build', 'frontend-artifacts'));

export default defineConfig({
  testDir: 'e2e',
  testMatch: '*.e2e.ts',
  timeout: 180_000,
  expect: { timeout: 30_000 },
  // Tests run two at a time, each worker against a service of its own.
  workers: 2,
  fullyParallel: true,
  retries: 0,
  reporter: [['list']],
  globalSetup: './e2e/global-setup.ts',
  outputDir: path.join(artifacts, 'results'),
  use: {
    browserName: 'chromium',
    viewport: { width: 1440, height: 900 },
    screenshot: 'only-on-failure',
    actionTimeout: 30_000,
    launchOptions: {
      executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-dev-shm-usage'],
    },
  },
});
