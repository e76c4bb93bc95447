import { expect, test, type Locator, type Page } from '@playwright/test';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { base } from './base';

const shots = () => {
  const dir = path.join(process.env.VZ_ARTIFACTS!, 'screenshots');
  mkdirSync(dir, { recursive: true });
  return dir;
};

async function shot(page: Page, name: string) {
  await page.screenshot({ path: path.join(shots(), `${name}.png`) });
}

/** Drops a node type from the palette at a point of the canvas; resolves to the new node. */
async function dropNode(page: Page, nodeType: string, at: { x: number; y: number }): Promise<Locator> {
  const before = await page.getByTestId(`node-${nodeType}`).count();
  await page.locator(`.palette-item[data-node-type="${nodeType}"]`).dragTo(page.locator('.react-flow__pane'), {
    targetPosition: at,
  });
  const node = page.getByTestId(`node-${nodeType}`).nth(before);
  await expect(node).toBeVisible();
  return node;
}

function handle(node: Locator, kind: 'source' | 'target', port: string): Locator {
  return node.locator(`.react-flow__handle.${kind}[data-handleid="${port}"]`);
}

/** Drags a connection from an output port to an input port, pausing over the target while it is checked. */
async function connect(page: Page, from: Locator, to: Locator, expectProbe: RegExp) {
  const a = (await from.boundingBox())!;
  const b = (await to.boundingBox())!;
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2, { steps: 5 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 });
  await expect(page.getByTestId('connection-probe')).toHaveText(expectProbe);
  await page.mouse.up();
}

async function configure(page: Page, node: Locator, fill: (form: Locator) => Promise<void>) {
  await node.locator('.vz-node-name').click();
  const form = page.getByTestId('inspector');
  await expect(form.locator('form')).toBeVisible();
  await fill(form);
  // Changes go to the service as they are typed.
  await expect(form.getByTestId('form-state')).toHaveText('Saved');
}

test('build, connect, configure and run a design pool → bounds filter → plot workflow', async ({ page }) => {
  await page.goto(`${base()}/frontend/`);
  await page.getByRole('button', { name: 'New workflow' }).first().click();
  await expect(page.locator('.react-flow__pane')).toBeVisible();
  await expect(page.locator('.palette-item[data-node-type="viruvi_data"]')).toBeVisible();

  // The palette filters by text.
  await page.getByLabel('Search node types').fill('bounds');
  await expect(page.locator('.palette-item[data-node-type="bounds_filter"]')).toBeVisible();
  await expect(page.locator('.palette-item[data-node-type="interactive_plot"]')).toHaveCount(0);
  await page.getByLabel('Search node types').fill('');
  await expect(page.locator('.palette-item[data-node-type="interactive_plot"]')).toBeVisible();

  const pool = await dropNode(page, 'viruvi_data', { x: 40, y: 100 });
  const filter = await dropNode(page, 'bounds_filter', { x: 320, y: 260 });
  const plot = await dropNode(page, 'interactive_plot', { x: 600, y: 100 });
  for (const n of [pool, filter, plot]) await expect(n).toHaveAttribute('data-status', 'pending');
  await shot(page, 'editor-nodes');

  // A figure is no dataset: the service refuses, and its message is shown where the drop happened.
  await connect(page, handle(plot, 'source', 'figure'), handle(filter, 'target', 'dataset'), /Type mismatch/);
  await expect(filter.getByTestId('node-notice')).toContainText('Type mismatch: source outputs PlotlyFigure but target expects DataSet');
  await expect(page.locator('.react-flow__edge')).toHaveCount(0);

  await connect(page, handle(pool, 'source', 'output'), handle(filter, 'target', 'dataset'), /Compatible|✓/);
  await expect(page.locator('.react-flow__edge')).toHaveCount(1);
  await connect(page, handle(filter, 'source', 'output'), handle(plot, 'target', 'dataset'), /Compatible|✓/);
  await expect(page.locator('.react-flow__edge')).toHaveCount(2);

  // An edge is selected by a click and removed with Delete, in the service too.
  const workflowId = decodeURIComponent(page.url().split('#/workflow/')[1]);
  const connections = async () =>
    (await (await page.request.get(`${base()}/workflows/${workflowId}/data-flow`)).json()).connections.length;
  await page.locator('.react-flow__edge').nth(1).click();
  await expect(page.locator('.react-flow__edge.selected')).toHaveCount(1);
  await shot(page, 'editor-edge-selected');
  await page.keyboard.press('Delete');
  await expect(page.locator('.react-flow__edge')).toHaveCount(1);
  await expect.poll(connections).toBe(1);
  await connect(page, handle(filter, 'source', 'output'), handle(plot, 'target', 'dataset'), /Compatible|✓/);
  await expect(page.locator('.react-flow__edge')).toHaveCount(2);
  await expect.poll(connections).toBe(2);

  // Forms come from each node type's schema; a value out of bounds is refused with a sentence at its field.
  // The run is chosen from the tool's runs, a list once they have come.
  await configure(page, pool, async (form) => {
    await form.locator('select#root_run_id').selectOption('1');
  });
  await plot.locator('.vz-node-name').click();
  const form = page.getByTestId('inspector');
  await form.locator('#root_bins').fill('5000');
  await form.locator('#root_title').fill('Designs in the box');
  await expect(form.getByTestId('form-state')).toHaveText('Not saved: see below');
  await expect(form.locator('#root_bins').locator('xpath=ancestor::div[contains(@class,"form-group")][1]')).toContainText(
    'Bins must be at most 1000',
  );
  await form.locator('#root_bins').fill('20');
  await expect(form.getByTestId('form-state')).toHaveText('Saved');

  await configure(page, filter, async (f) => {
    await f.locator('button.btn-add').click();
    await f.locator('#root_bounds_0_parameter').fill('x1');
    await f.locator('#root_bounds_0_lower').fill('0');
    await f.locator('#root_bounds_0_upper').fill('5');
  });
  await shot(page, 'editor-form');

  // Run; the states arrive over the event stream.
  await page.locator('.react-flow__pane').click({ position: { x: 20, y: 400 } });
  await expect(page.locator('.live.on')).toBeVisible();
  await page.getByRole('button', { name: 'Run', exact: true }).click();
  for (const n of [pool, filter, plot]) await expect(n).toHaveAttribute('data-status', 'completed');
  await expect(page.getByTestId('workflow-status')).toHaveText('completed');
  const log = page.getByTestId('event-log');
  await expect(log).toContainText('Workflow started');
  await expect(log).toContainText('running');
  await expect(log).toContainText('Workflow completed');
  await expect(page.getByTestId('run-summary').locator('table')).toContainText('completed');
  await shot(page, 'editor-run');

  // The plot renders its figure.
  await plot.getByRole('button', { name: 'Open outputs' }).click();
  const plotView = page.getByTestId('plot');
  await expect(plotView).toHaveAttribute('data-state', 'ready');
  await expect(plotView.locator('.main-svg').first()).toBeVisible();
  await expect(plotView).toContainText('Designs in the box');
  await shot(page, 'outputs-plot');

  // The filtered dataset as a table, with its parameters' roles.
  await filter.getByRole('button', { name: 'Open outputs' }).click();
  const table = page.getByTestId('dataset-table');
  await expect(table.locator('.vt-row').first()).toBeVisible();
  await expect(page.getByTestId('dataset-summary')).toContainText('designs');
  await expect(table.locator('.th').filter({ hasText: 'x1' })).toBeVisible();
  await shot(page, 'outputs-dataset');
  await page.getByTestId('dataset').getByRole('button', { name: 'parameters' }).click();
  await expect(page.getByTestId('dataset').locator('.role-tag.objective').first()).toBeVisible();
  await page.getByRole('button', { name: 'Close outputs' }).click();

  // Move a node; after a reload the picture is the same.
  const box = (await pool.locator('.vz-node-head').boundingBox())!;
  await page.mouse.move(box.x + 40, box.y + 5);
  await page.mouse.down();
  await page.mouse.move(box.x + 40, box.y + 205, { steps: 6 });
  await page.mouse.up();
  const wid = decodeURIComponent(page.url().split('#/workflow/')[1]);
  await expect
    .poll(async () => {
      const r = await page.request.get(`${base()}/ui-store/layout.${wid}`);
      if (!r.ok()) return -1;
      return Object.keys(JSON.parse((await r.json()).data).positions).length;
    })
    .toBe(3);
  await page.waitForTimeout(600);
  const before = await Promise.all([pool, filter, plot].map((n) => n.boundingBox()));
  await page.reload();
  for (const n of [pool, filter, plot]) await expect(n).toHaveAttribute('data-status', 'completed');
  await expect(page.locator('.react-flow__edge')).toHaveCount(2);
  const after = await Promise.all([pool, filter, plot].map((n) => n.boundingBox()));
  for (let i = 0; i < 3; i++) {
    expect(Math.abs(after[i]!.x - before[i]!.x)).toBeLessThan(3);
    expect(Math.abs(after[i]!.y - before[i]!.y)).toBeLessThan(3);
  }
  await shot(page, 'editor-reloaded');
});

test('start a workflow from a design pool of the CAD tool', async ({ page }) => {
  await page.goto(`${base()}/frontend/#/pools`);
  const row = page.getByRole('row').filter({ hasText: 'Branin' });
  await expect(row).toContainText('200');
  await shot(page, 'design-pools');
  await row.getByRole('button', { name: 'Start a workflow' }).click();
  const pool = page.getByTestId('node-viruvi_data');
  await expect(pool).toBeVisible();
  await page.getByRole('button', { name: 'Run sequentially' }).click();
  await expect(pool).toHaveAttribute('data-status', 'completed');
  await pool.getByRole('button', { name: 'Open outputs' }).click();
  await expect(page.getByTestId('dataset-table')).toHaveAttribute('data-rows', '200');
});

test('stop a run in the middle', async ({ page }) => {
  await page.goto(`${base()}/frontend/`);
  await page.getByRole('button', { name: 'New workflow' }).first().click();
  const busy = await dropNode(page, 'flow_busy', { x: 100, y: 150 });
  const sum = await dropNode(page, 'flow_sum', { x: 450, y: 150 });
  await connect(page, handle(busy, 'source', 'output'), handle(sum, 'target', 'values'), /Compatible|✓/);
  await configure(page, busy, async (f) => {
    await f.locator('#root_seconds').fill('60');
  });
  await page.locator('.react-flow__pane').click({ position: { x: 20, y: 400 } });
  await expect(page.locator('.live.on')).toBeVisible();
  await expect(page.getByRole('button', { name: 'Stop' })).toHaveCount(0);
  await page.getByRole('button', { name: 'Run', exact: true }).click();
  await expect(busy).toHaveAttribute('data-status', 'running');
  await shot(page, 'editor-running');
  await page.getByRole('button', { name: 'Stop' }).click();
  // Every state ends true: the node and the run failed with the cancellation.
  await expect(busy).toHaveAttribute('data-status', 'failed', { timeout: 5000 });
  await expect(page.getByTestId('workflow-status')).toHaveText('failed');
  await expect(page.getByTestId('event-log')).toContainText('cancelled');
  // Stopping is what the user asked for: said as news, not as an error.
  await expect(page.getByTestId('toast')).toHaveText('Run stopped');
  await expect(page.getByTestId('toast')).toHaveClass(/info/);
  // The node below never started, and says so.
  await expect(sum.getByTestId('node-status')).toHaveText('not run');
  await shot(page, 'editor-stopped');
  await expect(page.getByRole('button', { name: 'Stop' })).toHaveCount(0);
});

test('send one node to a worker process from its inspector and run it there', async ({ page }) => {
  await page.goto(`${base()}/frontend/`);
  await page.getByRole('button', { name: 'New workflow' }).first().click();
  const source = await dropNode(page, 'flow_number_source', { x: 140, y: 140 });
  await source.locator('.vz-node-name').click();
  const runs = page.getByTestId('executor-picker').getByLabel('Runs');
  await expect(runs).toHaveValue('');
  await expect(runs.locator('option:checked')).toHaveText('By default: in the service');
  await runs.selectOption({ label: 'In a worker process' });
  // Kept beside the node by the service, not in its configuration.
  const workflowId = decodeURIComponent(page.url().split('/workflow/')[1]);
  const nodeId = (await (await page.request.get(`${base()}/workflows/${workflowId}/nodes`)).json())[0].node_id;
  await expect
    .poll(async () => (await (await page.request.get(`${base()}/workflows/${workflowId}/nodes/${nodeId}/executor`)).json()).executor)
    .toBe('process');
  await page.getByTestId('inspector').getByRole('button', { name: 'Run node' }).click();
  await expect(source).toHaveAttribute('data-status', 'completed');
  await shot(page, 'editor-executor');
  await runs.selectOption('');
  await expect
    .poll(async () => (await (await page.request.get(`${base()}/workflows/${workflowId}/nodes/${nodeId}/executor`)).json()).executor)
    .toBe(null);
});

test('dark mode is kept across a reload', async ({ page }) => {
  await page.goto(`${base()}/frontend/`);
  await page.getByRole('button', { name: 'New workflow' }).first().click();
  await dropNode(page, 'flow_number_source', { x: 120, y: 120 });
  const html = page.locator('html');
  await expect(html).toHaveAttribute('data-theme', 'light');
  await page.getByLabel('Theme').selectOption('dark');
  await expect(html).toHaveAttribute('data-theme', 'dark');
  await expect(page.locator('.react-flow.dark')).toBeVisible();
  await shot(page, 'editor-dark');
  await expect
    .poll(async () => (await (await page.request.get(`${base()}/ui-store/preferences.theme`)).json()).data)
    .toBe('"dark"');
  await page.reload();
  await expect(html).toHaveAttribute('data-theme', 'dark');
  await expect(page.getByLabel('Theme')).toHaveValue('dark');
  await page.getByLabel('Theme').selectOption('system');
  await expect(html).toHaveAttribute('data-theme', 'light');
});

test('a workflow deleted elsewhere is reported as such', async ({ page }) => {
  await page.goto(`${base()}/frontend/`);
  await page.getByRole('button', { name: 'New workflow' }).first().click();
  await expect(page.locator('.react-flow__pane')).toBeVisible();
  const workflowId = decodeURIComponent(page.url().split('#/workflow/')[1]);
  expect((await page.request.delete(`${base()}/workflows/${workflowId}`)).status()).toBe(204);
  await page.getByRole('button', { name: 'Run', exact: true }).click();
  await expect(page.getByTestId('workflow-gone')).toContainText('deleted elsewhere');
  await expect(page.getByTestId('toast')).toHaveCount(0);
  await page.getByRole('button', { name: 'Back to the workflows' }).click();
  await expect(page.getByRole('heading', { name: 'Workflows' })).toBeVisible();
});
