import { expect, test, type Locator, type Page } from '@playwright/test';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { base } from './base';

// Editing the graph as users of node editors expect: removing connections
// three ways, undo and redo of every kind of edit with the service's graph
// matching the screen after each, copy and paste, and the keyboard alone.

const mod = process.platform === 'darwin' ? 'Meta' : 'Control';

async function shot(page: Page, name: string) {
  const dir = path.join(process.env.VZ_ARTIFACTS!, 'screenshots');
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

async function api<T>(page: Page, method: string, url: string, data?: unknown): Promise<T> {
  const r = await page.request.fetch(`${base()}${url}`, { method, data });
  expect(r.ok(), `${method} ${url}: ${await r.text()}`).toBeTruthy();
  return (await r.json()) as T;
}

/** A workflow made through the service: a file input feeding a bounds filter feeding a plot. */
async function chain(page: Page, name: string) {
  const wf = await api<{ workflow_id: string }>(page, 'POST', '/workflows/', { name });
  const id = wf.workflow_id;
  const add = async (node_type: string) =>
    (await api<{ node_id: string }>(page, 'POST', `/workflows/${id}/nodes`, { node_type, config: {} })).node_id;
  const input = await add('file_input');
  const filter = await add('bounds_filter');
  const plot = await add('interactive_plot');
  await api(page, 'POST', `/workflows/${id}/connections`, { source_node_id: input, target_node_id: filter });
  await api(page, 'POST', `/workflows/${id}/connections`, { source_node_id: filter, target_node_id: plot });
  await page.goto(`${base()}/frontend/#/workflow/${id}`);
  await expect(page.locator('.react-flow__node')).toHaveCount(3);
  return { id, input, filter, plot };
}

/** The service's graph and the screen's, as sorted ids of nodes and connections. */
async function graphs(page: Page, id: string) {
  const nodes = await api<{ node_id: string }[]>(page, 'GET', `/workflows/${id}/nodes`);
  const conns = await api<{ source_node_id: string; source_output_key: string; target_node_id: string; target_input_key: string }[]>(
    page,
    'GET',
    `/workflows/${id}/connections`,
  );
  const service = {
    nodes: nodes.map((n) => n.node_id).sort(),
    edges: conns.map((c) => `${c.source_node_id}:${c.source_output_key}->${c.target_node_id}:${c.target_input_key}`).sort(),
  };
  const screen = {
    nodes: (await page.locator('.react-flow__node').evaluateAll((es) => es.map((e) => e.getAttribute('data-id')!))).sort(),
    edges: (await page.locator('.react-flow__edge').evaluateAll((es) => es.map((e) => e.getAttribute('data-id')!))).sort(),
  };
  return { service, screen };
}

/** Waits until the screen shows the given counts and the service holds the same graph. */
async function agree(page: Page, id: string, nodes: number, edges: number) {
  await expect(page.locator('.react-flow__node')).toHaveCount(nodes);
  await expect(page.locator('.react-flow__edge')).toHaveCount(edges);
  await expect
    .poll(async () => {
      const g = await graphs(page, id);
      return JSON.stringify(g.service) === JSON.stringify(g.screen) ? g.service.nodes.length * 100 + g.service.edges.length : -1;
    })
    .toBe(nodes * 100 + edges);
}

const undo = (page: Page) => page.keyboard.press(`${mod}+z`);
const redo = (page: Page) => page.keyboard.press(`${mod}+Shift+z`);
const node = (page: Page, nodeId: string): Locator => page.locator(`.react-flow__node[data-id="${nodeId}"]`);

test('remove a connection by key, by its menu and by dragging its end off the port', async ({ page }) => {
  const g = await chain(page, 'Remove edges');
  const first = page.locator(`.react-flow__edge[data-id^="${g.input}:"]`);
  const second = page.locator(`.react-flow__edge[data-id^="${g.filter}:"]`);

  await first.click();
  await page.keyboard.press('Delete');
  await agree(page, g.id, 3, 1);

  await second.click({ button: 'right' });
  await shot(page, 'editing-edge-menu');
  await page.getByRole('menuitem', { name: 'Remove connection' }).click();
  await agree(page, g.id, 3, 0);

  // Both back with undo, then the end of one dragged onto the empty canvas.
  await undo(page);
  await undo(page);
  await agree(page, g.id, 3, 2);
  await first.click();
  const end = page.locator('.react-flow__edgeupdater-target').first();
  const at = (await end.boundingBox())!;
  await page.mouse.move(at.x + at.width / 2, at.y + at.height / 2);
  await page.mouse.down();
  await page.mouse.move(at.x + 60, at.y + 220, { steps: 8 });
  await page.mouse.up();
  await agree(page, g.id, 3, 1);
});

test('undo and redo every kind of edit, with the service matching the screen after each', async ({ page }) => {
  const g = await chain(page, 'Undo all');

  // Add a node (by the quick add at the canvas).
  await page.locator('.react-flow__pane').dblclick({ position: { x: 300, y: 620 } });
  await page.getByLabel('Search node types to add').fill('outlier');
  await page.keyboard.press('Enter');
  await agree(page, g.id, 4, 2);
  await undo(page);
  await agree(page, g.id, 3, 2);
  await redo(page);
  await agree(page, g.id, 4, 2);

  // Remove a node with its connections: one step back brings all three.
  await node(page, g.filter).locator('.vz-node-name').click();
  await page.keyboard.press('Delete');
  await agree(page, g.id, 3, 0);
  await undo(page);
  await agree(page, g.id, 4, 2);
  await redo(page);
  await agree(page, g.id, 3, 0);
  await undo(page);
  await agree(page, g.id, 4, 2);

  // Configure and rename a node: the form follows the undo.
  const filterNow = page.locator('.react-flow__node').filter({ has: page.getByTestId('node-bounds_filter') });
  await filterNow.locator('.vz-node-name').click();
  const form = page.getByTestId('inspector');
  await form.locator('#root_name').fill('Box');
  await expect(form.getByTestId('form-state')).toHaveText('Saved');
  await expect(filterNow.locator('.vz-node-name')).toHaveText('Box');
  await page.locator('.react-flow__pane').click({ position: { x: 30, y: 30 } });
  await undo(page);
  await expect(filterNow.locator('.vz-node-name')).not.toHaveText('Box');
  const filterId = (await filterNow.getAttribute('data-id'))!;
  await expect
    .poll(async () => (await api<{ name: string }>(page, 'GET', `/workflows/${g.id}/nodes/${filterId}`)).name)
    .not.toBe('Box');
  await redo(page);
  await expect(filterNow.locator('.vz-node-name')).toHaveText('Box');

  // A box delete is one step.
  await page.keyboard.press(`${mod}+a`);
  await page.keyboard.press('Delete');
  await agree(page, g.id, 0, 0);
  await undo(page);
  await agree(page, g.id, 4, 2);

  // Move: the position comes back.
  const moved = page.locator('.react-flow__node').first();
  const before = (await moved.boundingBox())!;
  await moved.locator('.vz-node-name').hover();
  await page.mouse.down();
  await page.mouse.move(before.x + 150, before.y + 200, { steps: 6 });
  await page.mouse.up();
  await expect.poll(async () => Math.round((await moved.boundingBox())!.y)).not.toBe(Math.round(before.y));
  await undo(page);
  await expect.poll(async () => Math.round((await moved.boundingBox())!.y)).toBe(Math.round(before.y));

  // The buttons say what they take back.
  await expect(page.getByRole('button', { name: 'Redo' })).toHaveAttribute('title', /Redo move node/);
  await shot(page, 'editing-undo');
});

test('copy and paste a pair of connected nodes', async ({ page }) => {
  const g = await chain(page, 'Copy paste');
  await node(page, g.input).locator('.vz-node-name').click();
  await node(page, g.filter).locator('.vz-node-name').click({ modifiers: [mod] });
  await expect(page.locator('.react-flow__node.selected')).toHaveCount(2);
  await page.keyboard.press(`${mod}+c`);
  await page.mouse.move(700, 600);
  await page.keyboard.press(`${mod}+v`);
  // Two new nodes and the connection between them, not the one to the plot.
  await agree(page, g.id, 5, 3);
  await expect(page.locator('.react-flow__node.selected')).toHaveCount(2);
  await shot(page, 'editing-paste');
  await undo(page);
  await agree(page, g.id, 3, 2);
});

test('keyboard only: add a node from the palette and connect it', async ({ page }) => {
  const g = await chain(page, 'Keyboard');
  const item = page.locator('.palette-item[data-node-type="outlier_detection"]');
  await item.focus();
  await expect(item).toBeFocused();
  await page.keyboard.press('Enter');
  await agree(page, g.id, 4, 2);
  // The new node is selected; its inputs are connected from the inspector.
  const from = page.getByLabel('Connect dataset from');
  await from.focus();
  await from.selectOption({ label: await from.locator('option', { hasText: 'File Input' }).first().innerText() });
  await agree(page, g.id, 4, 3);
  await shot(page, 'editing-keyboard');
});

/**
 * A CSV of 100,000 designs and 20 columns: about 20 MB, over the JSON request
 * cap. Self-contained, so that the page can make the same text itself.
 */
function bigCsvText(): string {
  const cols = Array.from({ length: 20 }, (_, j) => `x${j + 1}`);
  const lines = [cols.join(',')];
  for (let i = 0; i < 100_000; i++) lines.push(cols.map((_, j) => ((i * 7919 + j * 104729) % 1000003) / 1000.123456789).join(','));
  return lines.join('\n') + '\n';
}

test('upload a 20 MB CSV by the picker and by a drop on the canvas, then run it', async ({ page }) => {
  // Moving 2 × 18 MB into the browser and on to the service takes a while on a busy machine.
  test.setTimeout(360_000);
  const slow = { timeout: 120_000 };
  // Names of this run: the data folder outlives it.
  const run = Date.now();
  const [pickName, dropName] = [`big_pick_${run}.csv`, `big_drop_${run}.csv`];
  // The picker is given a file on disk, which the browser reads itself, as
  // it would a file the user chose.
  const csv = bigCsvText();
  expect(csv.length).toBeGreaterThan(17_000_000);
  const pickPath = test.info().outputPath(pickName);
  writeFileSync(pickPath, csv);
  const wf = await api<{ workflow_id: string }>(page, 'POST', '/workflows/', { name: 'Upload' });
  await page.goto(`${base()}/frontend/#/workflow/${wf.workflow_id}`);
  await expect(page.locator('.react-flow__pane')).toBeVisible();

  // By the picker of a file input node.
  await page.locator('.palette-item[data-node-type="file_input"]').focus();
  await page.keyboard.press('Enter');
  const form = page.getByTestId('inspector');
  await form.getByTestId('file-picker').setInputFiles(pickPath, slow);
  await expect(form.locator('#root_file_path')).toHaveValue(`uploads/${pickName}`, slow);
  await form.getByRole('button', { name: 'Run node' }).click();
  const picked = page.getByTestId('node-file_input').first();
  await expect(picked).toHaveAttribute('data-status', 'completed', slow);

  // By a drop on the canvas: a new node loads it, named after the file. The
  // page makes the file, so that its 18 MB need not cross from the test.
  const text = await page.evaluateHandle<string>(`(${bigCsvText.toString()})()`);
  const data = await page.evaluateHandle(
    ({ text, name }) => {
      const dt = new DataTransfer();
      dt.items.add(new File([text], name, { type: 'text/csv' }));
      return dt;
    },
    { text, name: dropName },
  );
  await page.locator('.react-flow__pane').dispatchEvent('drop', { dataTransfer: data, clientX: 700, clientY: 600 }, slow);
  const dropped = page.locator('.react-flow__node').filter({ hasText: `big_drop_${run}` });
  await expect(dropped).toHaveCount(1, slow);
  await dropped.locator('button[aria-label="Run node"]').click();
  await expect(dropped.getByTestId('node-file_input')).toHaveAttribute('data-status', 'completed', slow);

  // Adding the node and loading the file is one step to undo.
  await page.locator('.react-flow__pane').click({ position: { x: 20, y: 20 } });
  await undo(page);
  await expect(dropped).toHaveCount(0);
  await expect(page.locator('.react-flow__node')).toHaveCount(1);
});

test('dropping a file of a name uploaded before asks to replace it, and keeping it leaves nothing behind', async ({ page }) => {
  const name = `twice_${Date.now()}.csv`;
  const wf = await api<{ workflow_id: string }>(page, 'POST', '/workflows/', { name: 'Twice' });
  await page.goto(`${base()}/frontend/#/workflow/${wf.workflow_id}`);
  await expect(page.locator('.react-flow__pane')).toBeVisible();
  const drop = async (text: string) => {
    const data = await page.evaluateHandle(
      ({ text, name }) => {
        const dt = new DataTransfer();
        dt.items.add(new File([text], name, { type: 'text/csv' }));
        return dt;
      },
      { text, name },
    );
    await page.locator('.react-flow__pane').dispatchEvent('drop', { dataTransfer: data, clientX: 600, clientY: 300 });
  };
  const loaded = page.locator('.react-flow__node').filter({ hasText: name.replace(/\.csv$/, '') });

  await drop('a,b\n1,2\n');
  await expect(loaded).toHaveCount(1);

  // Keeping the earlier file: no second node, a message that says what to do.
  page.once('dialog', (d) => void d.dismiss());
  await drop('a,b\n3,4\n');
  await expect(page.getByTestId('toast')).toContainText('Rename the file to load both');
  await expect(page.locator('.react-flow__node')).toHaveCount(1);
  await expect(page.getByRole('button', { name: 'Undo' })).toHaveAttribute('title', new RegExp(`Undo load ${name}`, 'i'));
  await shot(page, 'upload-kept-earlier-file');

  // Replacing it: a second node loads the new text.
  page.once('dialog', (d) => void d.accept());
  await drop('a,b\n5,6\n');
  await expect(loaded).toHaveCount(2);
});
