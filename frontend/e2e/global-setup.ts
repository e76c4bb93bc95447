import type { FullConfig } from '@playwright/test';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService } from '../scripts/service.mjs';

/**
 * The service built in the build folder, with its built-in and the workflow
 * test node types, and the CAD tool's stand-in, each on a free loopback port:
 * one pair for each test worker. The service runs in the
 * repository root, where it finds the built front end.
 */
export default async function globalSetup(config: FullConfig) {
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
  const buildDir = path.resolve(process.env.VZ_BUILD_DIR ?? path.join(root, 'build'));
  // The workflow test node types too: a node that works as long as it is
  // told, to stop a run in the middle. One service per worker.
  const services = await Promise.all(
    Array.from({ length: Math.max(1, config.workers) }, () =>
      startService({
        buildDir,
        cwd: root,
        standin: true,
        env: { VUROZIVOZE_NODES_DIR: path.join(buildDir, 'tests', 'plugin_roots', 'flow') },
      }),
    ),
  );
  services.forEach((svc, i) => (process.env[`VZ_BASE_URL_${i}`] = svc.url));
  process.env.VZ_ARTIFACTS ??= path.join(buildDir, 'frontend-artifacts');
  return async () => {
    await Promise.all(services.map((svc) => svc.stop()));
  };
}
