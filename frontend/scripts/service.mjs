// Starts the service program (and, on request, the CAD tool's stand-in) on
// free loopback ports and stops them again. Used by the type generator, the
// end-to-end tests and the load benchmark.
import { spawn } from 'node:child_process';
import net from 'node:net';

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitFor(url, child, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`${child.spawnargs[0]} exited with ${child.exitCode}`);
    try {
      const res = await fetch(url);
      if (res.status < 500) return;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${url} did not answer within ${timeoutMs} ms: ${last}`);
}

function launch(cmd, args, opts) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  const log = [];
  const keep = (chunk) => {
    log.push(chunk.toString());
    if (log.length > 200) log.shift();
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  child.log = log;
  return child;
}

/**
 * Starts the service from `buildDir` with `cwd` as its working directory (the
 * front end is served from cwd/frontend/zozirezarizozodizo). With `standin`,
 * the stand-in of the CAD tool is started first and the service points at it.
 * Resolves to { url, standinUrl, stop() }.
 */
export async function startService({ buildDir, cwd, standin = false, env = {} }) {
  const children = [];
  const stop = async () => {
    for (const c of children.reverse()) {
      if (c.exitCode === null) {
        c.kill('SIGTERM');
        await new Promise((r) => {
          const t = setTimeout(() => { c.kill('SIGKILL'); r(); }, 3000);
          c.once('exit', () => { clearTimeout(t); r(); });
        });
      }
    }
  };
  try {
    let standinUrl = null;
    if (standin) {
      const sport = await freePort();
      const s = launch(`${buildDir}/tools/viruvi_standin/viruvi_standin`, ['--port', String(sport)], { cwd });
      children.push(s);
      standinUrl = `http://127.0.0.1:${sport}`;
      await waitFor(`${standinUrl}/experimental/designpool/`, s, 15000);
    }
    const port = await freePort();
    const svc = launch(`${buildDir}/run_vurozivoze`, ['--port', String(port), '--log-level', 'warning'], {
      cwd,
      env: {
        ...process.env,
        VUROZIVOZE_ACCESS_LOG: 'false',
        ...(standinUrl ? { VIRUVI_BASE_URL: standinUrl } : {}),
        ...env,
      },
    });
    children.push(svc);
    const url = `http://127.0.0.1:${port}`;
    await waitFor(`${url}/health`, svc, 30000);
    return { url, standinUrl, stop, logs: () => children.map((c) => c.log.join('')).join('\n') };
  } catch (err) {
    await stop();
    throw err;
  }
}
