import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService } from '../scripts/service.mjs';

/**
 * The service built in the build folder, with its built-in and the workflow
 * test node types, and the
 * CAD tool's stand-in, each on a free loopback port. The service runs in the
 * repository root, where it finds the built front end.
 */
export default async function globalSetup() {
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
  const buildDir = path.resolve(process.env.VZ_BUILD_DIR ?? path.join(root, 'build'));
  // The workflow test node types too: a node that works as long as it is
  // told, to stop a run in the middle.
  const svc = await startService({
    buildDir,
    cwd: root,
    standin: true,
    env: { VUROZIVOZE_NODES_DIR: path.join(buildDir, 'tests', 'plugin_roots', 'flow') },
  });
  process.env.VZ_BASE_URL = svc.url;
  process.env.VZ_ARTIFACTS ??= path.join(buildDir, 'frontend-artifacts');
  return async () => {
    await svc.stop();
  };
}
