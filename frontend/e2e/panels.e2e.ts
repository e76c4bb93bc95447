import { expect, test, type APIRequestContext, type Page } from '@playwright/test';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { base } from './base';

async function shot(page: Page, name: string) {
  const dir = path.join(process.env.VZ_ARTIFACTS!, 'screenshots');
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

/** A call of the service that must succeed; its answer. */
async function call(request: APIRequestContext, method: 'get' | 'post' | 'patch', url: string, data?: unknown) {
  const r = await request[method](`${base()}${url}`, data === undefined ? {} : { data });
  expect(r.ok(), `${method} ${url}: ${await r.text()}`).toBe(true);
  return r.json();
}

/** A workflow of nodes made through the API, connected in a chain and run. */
async function workflowOf(request: APIRequestContext, name: string, nodes: { node_type: string; config: object }[]) {
  const w = await call(request, 'post', '/workflows/', { name });
  const ids: string[] = [];
  for (const n of nodes) ids.push((await call(request, 'post', `/workflows/${w.workflow_id}/nodes`, n)).node_id);
  for (let i = 1; i < ids.length; i++)
    await call(request, 'post', `/workflows/${w.workflow_id}/connections`, { source_node_id: ids[i - 1], target_node_id: ids[i] });
  return { id: w.workflow_id as string, nodes: ids };
}

async function openOutputs(page: Page, workflowId: string, nodeType: string) {
  await page.goto(`${base()}/frontend/#/workflow/${encodeURIComponent(workflowId)}`);
  const node = page.getByTestId(`node-${nodeType}`);
  await expect(node).toHaveAttribute('data-status', /completed|cached/);
  await node.getByRole('button', { name: 'Open outputs' }).click();
  return page.getByTestId('outputs-panel');
}

test('train a surrogate and predict from its card', async ({ page, request }) => {
  const w = await workflowOf(request, 'Surrogate of the Branin pool', [
    { node_type: 'viruvi_data', config: { name: 'Branin pool', run_id: 1 } },
    { node_type: 'smt_surrogate', config: { name: 'Kriging', evaluation_param_ids: [3], n_starts: 2 } },
  ]);
  expect((await call(request, 'post', `/workflows/${w.id}/execute`)).status).toBe('completed');

  const panel = await openOutputs(page, w.id, 'smt_surrogate');
  const card = panel.getByTestId('surrogate-card');
  await expect(card).toContainText('kriging');
  await expect(card.getByTestId('surrogate-quality')).toContainText('branin');
  await expect(card.getByRole('row').filter({ hasText: 'length scales' })).toContainText(/x1 .*x2 /);
  // Each design's validation prediction against its value, one point per design.
  const info = await call(request, 'get', `/workflows/${w.id}/smt_surrogate/${w.nodes[1]}/info`);
  expect(info.validation_points[0].actual.length).toBeGreaterThan(0);
  await expect(card.getByTestId('validation-plot').locator('.main-svg').first()).toBeVisible();

  const form = card.getByTestId('prediction-form');
  const x1 = form.getByLabel('x1', { exact: true });
  // The training range is the field's hint.
  await expect(x1).toHaveAttribute('placeholder', /^−4\.998 – 9\.827$/);
  await x1.fill('one');
  await form.getByRole('button', { name: 'Predict' }).click();
  await expect(form.getByRole('alert').first()).toHaveText('x1 must be a number, such as −4.998 or 1e-3; "one" is not one.');
  await expect(form.getByText('Enter a value for x2')).toBeVisible();
  await expect(form.getByTestId('prediction')).toHaveCount(0);

  await x1.fill('1');
  await form.getByLabel('x2', { exact: true }).fill('2');
  await form.getByRole('button', { name: 'Predict' }).click();
  const expected = await call(request, 'post', `/workflows/${w.id}/smt_surrogate/${w.nodes[1]}/predict`, { point: { x1: 1, x2: 2 } });
  const mean = expected.predictions[0].evaluations[0].mean as number;
  await expect(form.getByTestId('prediction-branin')).toContainText(`${Number(mean.toPrecision(6))} ±`);
  await shot(page, 'surrogate-card');

  // Outside the training box the models still answer, and the form says it is an extrapolation.
  await x1.fill('12');
  await form.getByRole('button', { name: 'Predict' }).click();
  await expect(form.getByRole('status')).toContainText('x1 lies outside the training range');

  // A model without variance gives the mean alone, and says so.
  await call(request, 'patch', `/workflows/${w.id}/nodes/${w.nodes[1]}`, { config: { model_type: 'rbf' } });
  await call(request, 'post', `/workflows/${w.id}/execute`);
  await page.getByRole('button', { name: 'Close outputs' }).click();
  const panel2 = await openOutputs(page, w.id, 'smt_surrogate');
  const form2 = panel2.getByTestId('prediction-form');
  await form2.getByRole('button', { name: 'Middle of the range' }).click();
  await form2.getByRole('button', { name: 'Predict' }).click();
  await expect(form2.getByTestId('prediction-branin')).not.toContainText('±');
  await expect(form2).toContainText('rbf models give no variance');
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.getByLabel('Theme').selectOption('dark');
  await shot(page, 'surrogate-card-rbf-dark-1280');
  await page.getByLabel('Theme').selectOption('system');
});

test('outputs panel: resize, maximise, a frozen id column and the CSV download', async ({ page, request }) => {
  const header = ['id', ...Array.from({ length: 12 }, (_, i) => `x${i + 1}`), 'f, "total"'];
  const rows = Array.from({ length: 40 }, (_, r) => [r + 1, ...header.slice(1, -1).map((_, i) => (r + 1) * 0.1 + i * 1e-9), r === 0 ? 0.1 + 0.2 : r]);
  const csv = [[...header.slice(0, -1), '"f, ""total"""'].join(','), ...rows.map((r) => r.join(','))].join('\n') + '\n';
  const w = await workflowOf(request, 'Wide table', [
    { node_type: 'file_input', config: { name: 'Wide table' } },
    { node_type: 'interactive_plot', config: { name: 'Plot', x: 'x1', y: 'f, "total"' } },
  ]);
  const up = await call(request, 'post', `/workflows/${w.id}/file_input/${w.nodes[0]}/upload`, {
    file_name: 'panels-wide.csv',
    content: csv,
    overwrite: true,
  });
  await call(request, 'patch', `/workflows/${w.id}/nodes/${w.nodes[0]}`, { config: { file_path: up.file_path, objectives: ['f, "total"'] } });
  await call(request, 'post', `/workflows/${w.id}/execute`);

  const panel = await openOutputs(page, w.id, 'file_input');
  const table = panel.getByTestId('dataset-table');
  await expect(table).toHaveAttribute('data-rows', '40');

  // Dragged by its top edge, the panel grows, and keeps its height the next time.
  const before = (await panel.boundingBox())!;
  const grip = (await panel.getByTestId('outputs-resize').boundingBox())!;
  await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
  await page.mouse.down();
  await page.mouse.move(grip.x + grip.width / 2, grip.y - 150, { steps: 5 });
  await page.mouse.up();
  const after = (await panel.boundingBox())!;
  expect(after.height).toBeGreaterThan(before.height + 140);
  await page.reload();
  await page.getByTestId('node-file_input').getByRole('button', { name: 'Open outputs' }).click();
  await expect.poll(async () => Math.round((await panel.boundingBox())!.height)).toBe(Math.round(after.height));

  // Scrolled sideways, the design id stays in view.
  expect(await table.evaluate((el) => ((el.scrollLeft = el.scrollWidth), el.scrollLeft))).toBeGreaterThan(300);
  const id = table.locator('.vt-row').first().locator('.vt-cell').first();
  const box = (await table.boundingBox())!;
  await expect.poll(async () => Math.abs(Math.round((await id.boundingBox())!.x - box.x))).toBeLessThanOrEqual(1);
  await expect(id).toHaveText('1');
  await shot(page, 'outputs-scrolled-sideways');

  // Maximised, the panel takes the canvas's place; restored, the canvas is back.
  const column = (await page.locator('.canvas-col').boundingBox())!;
  await panel.getByRole('button', { name: 'Maximise outputs' }).click();
  await expect.poll(async () => (await panel.boundingBox())!.height).toBeGreaterThan(column.height - 60);
  await expect(page.locator('.canvas')).toHaveJSProperty('clientHeight', 0);
  await page.getByLabel('Theme').selectOption('dark');
  await shot(page, 'outputs-maximised-dark');
  await page.getByLabel('Theme').selectOption('system');
  await panel.getByRole('button', { name: 'Restore outputs' }).click();
  await expect.poll(async () => Math.round((await panel.boundingBox())!.height)).toBe(Math.round(after.height));

  // The download holds every row and column, at full precision.
  const [download] = await Promise.all([page.waitForEvent('download'), panel.getByRole('button', { name: 'Download CSV' }).click()]);
  expect(download.suggestedFilename()).toBe('panels-wide.csv');
  const text = readFileSync((await download.path())!, 'utf8');
  const lines = text.split('\r\n');
  expect(lines[0]).toBe('design_id,x1,x2,x3,x4,x5,x6,x7,x8,x9,x10,x11,x12,"f, ""total"""');
  expect(lines).toHaveLength(1 + 40 + 1);
  expect(lines[1]).toBe(rows[0].join(','));
  expect(lines[1]).toContain('0.30000000000000004');
  expect(lines[40]).toBe(rows[39].join(','));

  // A plot fills the window, and Escape gives it back to the panel.
  await page.getByRole('button', { name: 'Close outputs' }).click();
  await page.getByTestId('node-interactive_plot').getByRole('button', { name: 'Open outputs' }).click();
  const plot = panel.getByTestId('plot');
  await expect(plot).toHaveAttribute('data-state', 'ready');
  await plot.getByRole('button', { name: 'Maximise plot' }).click();
  await expect.poll(async () => (await plot.boundingBox())!.width).toBe(1440);
  await expect.poll(async () => (await plot.locator('.main-svg').first().boundingBox())!.height).toBeGreaterThan(700);
  await page.getByLabel('Theme').selectOption('dark');
  await plot.getByRole('button', { name: 'Restore plot' }).focus();
  await shot(page, 'plot-maximised-dark');
  await page.keyboard.press('Escape');
  await expect(plot.getByRole('button', { name: 'Maximise plot' })).toBeVisible();
  await expect.poll(async () => Math.round((await panel.boundingBox())!.height)).toBe(Math.round(after.height));
  await page.getByLabel('Theme').selectOption('system');
});

test('the overview map hides and shows from the canvas controls, and a short window starts without it', async ({ page, request }) => {
  const w = await workflowOf(request, 'Map', [{ node_type: 'file_input', config: {} }]);
  await page.goto(`${base()}/frontend/#/workflow/${encodeURIComponent(w.id)}`);
  const map = page.locator('.react-flow__minimap');
  await expect(map).toBeVisible();
  await page.getByRole('button', { name: 'Hide the map' }).click();
  await expect(map).toHaveCount(0);
  await page.reload();
  await expect(page.getByRole('button', { name: 'Show the map' })).toBeVisible();
  await expect(map).toHaveCount(0);
  await page.getByRole('button', { name: 'Show the map' }).click();
  await expect(map).toBeVisible();

  // A laptop's short window keeps its canvas clear until the map is asked for.
  await page.evaluate(() => localStorage.removeItem('vz.panels'));
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.reload();
  await expect(page.locator('.react-flow__node')).toBeVisible();
  await expect(page.getByRole('button', { name: 'Show the map' })).toBeVisible();
  await expect(map).toHaveCount(0);
  await shot(page, 'short-window-without-map');
});
