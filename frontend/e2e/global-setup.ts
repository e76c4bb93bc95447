import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService } from '../scripts/service.mjs';

/**
 * The service built in the build folder, with its built-in node types, and the
 * CAD tool's stand-in, each on a free loopback port. The service runs in the
 * repository root, where it finds the built front end.
 */
export default async function globalSetup() {
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
  const buildDir = path.resolve(process.env.VZ_BUILD_DIR ?? path.join(root, 'build'));
  const svc = await startService({ buildDir, cwd: root, standin: true });
  process.env.VZ_BASE_URL = svc.url;
  process.env.VZ_ARTIFACTS ??= path.join(buildDir, 'frontend-artifacts');
  return async () => {
    await svc.stop();
  };
}
