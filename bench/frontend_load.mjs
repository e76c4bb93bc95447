// Measures the front end's budgets in Chromium against the real service on
// loopback and prints one line per figure:
//   bench: <name>: <value> <unit> (goal ...)
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const buildDir = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const require = createRequire(path.join(root, 'frontend', 'package.json'));
const { chromium } = require('@playwright/test');
const { startService } = await import(path.join(root, 'frontend', 'scripts', 'service.mjs'));

const ROWS = 100_000;
const BIG_ROWS = 1_000_000;
const NODES = 300;

function line(name, value, unit, goal) {
  console.log(`bench: ${name}: ${value} ${unit} (goal ${goal})`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// CSVs of ROWS and BIG_ROWS designs in a data directory of its own.
const dataDir = mkdtempSync(path.join(tmpdir(), 'vz-frontend-bench-'));
function writeDesigns(file, rows) {
  const lines = ['id,x1,x2,x3,f,g'];
  let s = 12345;
  const rnd = () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (let i = 1; i <= rows; i++) {
    const x1 = rnd() * 10 - 5, x2 = rnd() * 15, x3 = rnd();
    lines.push(`${i},${x1.toFixed(6)},${x2.toFixed(6)},${x3.toFixed(6)},${(x1 * x1 + x2).toFixed(6)},${(x3 - 0.5).toFixed(6)}`);
  }
  writeFileSync(path.join(dataDir, file), lines.join('\n') + '\n');
}
writeDesigns('designs.csv', ROWS);
writeDesigns('designs_big.csv', BIG_ROWS);

const svc = await startService({ buildDir, cwd: root, standin: true, env: { VUROZIVOZE_DATA_DIR: dataDir } });
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-dev-shm-usage'],
});

async function call(method, p, body) {
  const res = await fetch(`${svc.url}${p}`, {
    method,
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${p}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// Node ids come from the clock in milliseconds: one add per millisecond.
async function addNode(wid, node_type, config) {
  for (;;) {
    const res = await fetch(`${svc.url}/workflows/${wid}/nodes`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ node_type, config }),
    });
    if (res.ok) return (await res.json()).node_id;
    if (res.status !== 400) throw new Error(await res.text());
    await sleep(1);
  }
}

async function workflow(name) {
  for (;;) {
    const res = await fetch(`${svc.url}/workflows/`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name }),
    });
    if (res.ok) return (await res.json()).workflow_id;
    await sleep(1);
  }
}

const editorUrl = (wid) => `${svc.url}/frontend/#/workflow/${encodeURIComponent(wid)}`;

async function openEditor(wid) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const scripts = [];
  page.on('response', async (res) => {
    if (res.request().resourceType() === 'script') {
      try {
        scripts.push({ url: res.url(), bytes: await res.body() });
      } catch {
        /* a response without a body */
      }
    }
  });
  await page.goto(editorUrl(wid));
  await page.waitForFunction(() => typeof window.__vzReady === 'number', null, { timeout: 60000 });
  const ready = await page.evaluate(() => window.__vzReady);
  return { context, page, ready, scripts };
}

try {
  // 1. First load of the editor: a fresh browser profile, a three-node workflow with its layout.
  const small = await workflow('bench small');
  const a = await addNode(small, 'viruvi_data', { run_id: 1 });
  const b = await addNode(small, 'bounds_filter', {});
  const c = await addNode(small, 'interactive_plot', {});
  await call('POST', `/workflows/${small}/connections`, { source_node_id: a, target_node_id: b });
  await call('POST', `/workflows/${small}/connections`, { source_node_id: b, target_node_id: c });
  await call('POST', `/ui-store/layout.${small}`, {
    data: JSON.stringify({ positions: { [a]: { x: 0, y: 0 }, [b]: { x: 320, y: 0 }, [c]: { x: 640, y: 0 } }, viewport: null }),
  });
  const loads = [];
  let initialJs = 0;
  for (let i = 0; i < 5; i++) {
    const { context, page, ready, scripts } = await openEditor(small);
    await page.getByTestId('node-interactive_plot').waitFor();
    loads.push(ready);
    if (i === 0) {
      await sleep(300);
      initialJs = scripts.reduce((n, s) => n + gzipSync(s.bytes).length, 0);
    }
    await context.close();
  }
  loads.sort((x, y) => x - y);
  line('frontend first load of the editor (median of 5, cold cache)', loads[2].toFixed(0), 'ms', '< 1000 ms');
  line('frontend initial JavaScript, gzipped', (initialJs / 1000).toFixed(1), 'kB', '< 500 kB');

  // 2. 300 nodes in chains of 15: pan and zoom while counting frames.
  const big = await workflow('bench 300 nodes');
  let prev = null;
  for (let i = 0; i < NODES; i++) {
    const id = await addNode(big, 'bounds_filter', { name: `filter ${i + 1}` });
    if (prev && i % 15 !== 0) await call('POST', `/workflows/${big}/connections`, { source_node_id: prev, target_node_id: id });
    prev = id;
  }
  {
    const { context, page } = await openEditor(big);
    await page.locator('.vz-node').first().waitFor();
    await page.evaluate(() => window.__vzReady);
    const pane = await page.locator('.react-flow__pane').boundingBox();
    const cx = pane.x + pane.width / 2, cy = pane.y + pane.height / 2;
    await page.evaluate(() => {
      window.__frames = [];
      const tick = (t) => {
        window.__frames.push(t);
        if (!window.__stopFrames) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const t0 = Date.now();
    // Zoom in to a readable scale, pan across, zoom out again.
    await page.mouse.move(cx, cy);
    for (let i = 0; i < 25; i++) {
      await page.mouse.wheel(0, -60);
      await sleep(16);
    }
    for (let round = 0; round < 3; round++) {
      await page.mouse.move(cx + 200, cy);
      await page.mouse.down();
      await page.mouse.move(cx - 300, cy - 150, { steps: 40 });
      await page.mouse.up();
      await page.mouse.move(cx - 200, cy);
      await page.mouse.down();
      await page.mouse.move(cx + 300, cy + 150, { steps: 40 });
      await page.mouse.up();
    }
    for (let i = 0; i < 25; i++) {
      await page.mouse.wheel(0, 60);
      await sleep(16);
    }
    const seconds = (Date.now() - t0) / 1000;
    const frames = await page.evaluate(() => {
      window.__stopFrames = true;
      return window.__frames;
    });
    const gaps = frames.slice(1).map((t, i) => t - frames[i]);
    const long = gaps.filter((g) => g > 50).length;
    line(`frontend ${NODES}-node workflow pan and zoom`, (frames.length / seconds).toFixed(1), 'frames/s', '>= 50 frames/s');
    line(`frontend ${NODES}-node workflow frames over 50 ms`, long, 'frames', `few, of ${frames.length}`);
    await context.close();
  }

  // 3. Dataset outputs of 100,000 and 1,000,000 rows opened in the table:
  // the table reads the rows on screen, so both should open alike.
  async function datasetOpens(rows, file, scroll) {
    const data = await workflow(`bench dataset ${rows}`);
    const node = await addNode(data, 'file_input', { file_path: file, objectives: ['f'], constraints: ['g'] });
    await call('POST', `/workflows/${data}/nodes/${node}/execute`);
    const times = [];
    for (let i = 0; i < 3; i++) {
      const { context, page } = await openEditor(data);
      const shown = page.getByTestId('node-file_input');
      await shown.waitFor();
      const t0 = Date.now();
      await shown.getByRole('button', { name: 'Open outputs' }).click();
      await page.locator(`[data-testid="dataset-table"][data-rows="${rows}"] .vt-row`).first().waitFor({ timeout: 60000 });
      times.push(Date.now() - t0);
      if (scroll && i === 2) {
        // Scroll through the table while counting frames.
        await page.evaluate(() => {
          window.__frames = [];
          window.__stopFrames = false;
          const tick = (t) => {
            window.__frames.push(t);
            if (!window.__stopFrames) requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
        });
        const box = await page.getByTestId('dataset-table').boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        const s0 = Date.now();
        for (let k = 0; k < 60; k++) {
          await page.mouse.wheel(0, 2000);
          await sleep(16);
        }
        const secs = (Date.now() - s0) / 1000;
        const n = await page.evaluate(() => {
          window.__stopFrames = true;
          return window.__frames.length;
        });
        line(`frontend ${rows}-row table scroll`, (n / secs).toFixed(1), 'frames/s', '>= 50 frames/s');
      }
      await context.close();
    }
    times.sort((x, y) => x - y);
    line(`frontend ${rows}-row dataset opens (median of 3)`, times[1], 'ms', '< 1000 ms');
  }
  await datasetOpens(ROWS, 'designs.csv', true);
  await datasetOpens(BIG_ROWS, 'designs_big.csv', true);
} finally {
  await browser.close();
  await svc.stop();
  rmSync(dataDir, { recursive: true, force: true });
}
