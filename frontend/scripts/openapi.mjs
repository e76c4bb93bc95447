// Writes the service's own API description to .generated/openapi.json by
// starting the built service briefly on a free port. The file is rewritten
// only when its content changed, so that an unchanged API leaves the build
// up to date.
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService } from './service.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const buildDir = path.resolve(process.argv[2] ?? path.join(root, '..', 'build'));
const out = path.join(root, '.generated', 'openapi.json');

const svc = await startService({ buildDir, cwd: path.join(root, '.generated', '..') });
try {
  const res = await fetch(`${svc.url}/openapi.json`);
  if (!res.ok) throw new Error(`GET /openapi.json answered ${res.status}`);
  const text = JSON.stringify(await res.json(), null, 1) + '\n';
  mkdirSync(path.dirname(out), { recursive: true });
  if (!existsSync(out) || readFileSync(out, 'utf8') !== text) {
    writeFileSync(out, text);
    console.log('frontend: API description updated');
  }
} finally {
  await svc.stop();
}
