import { expect, test, type Page } from '@playwright/test';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { base } from './base';

async function shot(page: Page, name: string) {
  const dir = path.join(process.env.VZ_ARTIFACTS!, 'screenshots');
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

test('export a workflow, import the file, duplicate and delete; a refused import lists every problem', async ({ page, request }) => {
  const name = `Pool filter ${Date.now()}`;
  const w = await (await request.post(`${base()}/workflows/`, { data: { name } })).json();
  const add = async (node_type: string, config: object) =>
    (await (await request.post(`${base()}/workflows/${w.workflow_id}/nodes`, { data: { node_type, config } })).json()).node_id;
  const pool = await add('viruvi_data', { name: 'Pool', run_id: 1 });
  const filter = await add('bounds_filter', { name: 'Filter' });
  expect((await request.post(`${base()}/workflows/${w.workflow_id}/connections`, { data: { source_node_id: pool, target_node_id: filter } })).ok()).toBe(true);

  // With no workflows, the page says what to do first.
  await page.route(/\/workflows\/$/, (route) => (route.request().method() === 'GET' ? route.fulfill({ json: [] }) : route.fallback()));
  await page.goto(`${base()}/frontend/`);
  await expect(page.getByTestId('home-empty')).toContainText('No workflows yet');
  await shot(page, 'home-empty');
  await page.unroute(/\/workflows\/$/);
  await page.reload();

  const rows = page.getByTestId('workflow-row');
  const row = rows.filter({ hasText: name });
  await expect(row).toContainText('pending');
  await expect(row).toContainText('2 nodes · 1 connection');
  await expect(row).toContainText('just now');
  await shot(page, 'home');

  // Export: the service's document, saved as <name>.json.
  const [download] = await Promise.all([page.waitForEvent('download'), row.getByRole('button', { name: 'Export' }).click()]);
  expect(download.suggestedFilename()).toBe(`${name}.json`);
  const file = (await download.path())!;
  const doc = JSON.parse(readFileSync(file, 'utf8'));
  expect(doc).toEqual(await (await request.get(`${base()}/workflows/${w.workflow_id}/export`)).json());

  // Import the file: a second workflow of that name, with the same nodes.
  await page.getByTestId('import-file').setInputFiles({ name: `${name}.json`, mimeType: 'application/json', buffer: readFileSync(file) });
  await expect(page.getByTestId('home-notice')).toContainText(`Imported “${name}”`);
  await expect(rows.filter({ hasText: name })).toHaveCount(2);

  // A refused file: nothing is made, and each problem is listed at its place.
  const before = await rows.count();
  const bad = {
    format_version: 1,
    name: 'Broken',
    nodes: [
      { id: 'a', type: 'no_such_type', config: {} },
      { id: 'b', type: 'smt_surrogate', config: { name: 'S', nugget: 5 } },
    ],
    connections: [{ source_node_id: 'b', target_node_id: 'zz' }],
  };
  await page.getByTestId('import-file').setInputFiles({ name: 'broken.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(bad)) });
  const problems = page.getByTestId('import-problems').getByRole('listitem');
  await expect(problems).toHaveCount(3);
  await expect(problems.nth(0)).toHaveText("node 1 “a” › type Unknown node type 'no_such_type'");
  await expect(problems.nth(1)).toContainText('node 2 “b” › config › nugget');
  await expect(problems.nth(2)).toContainText("Node 'zz' is not in the document");
  await expect(page.getByTestId('home-notice')).toContainText('broken.json was not imported (nothing was created). The 3 problems');
  await expect(rows).toHaveCount(before);
  await shot(page, 'home-import-refused');
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.getByLabel('Theme').selectOption('dark');
  await shot(page, 'home-import-refused-dark-1280');
  await page.getByLabel('Theme').selectOption('system');

  // Duplicate, then delete the copy after the confirmation that names it.
  await row.first().getByRole('button', { name: 'Duplicate' }).click();
  const copy = rows.filter({ hasText: `${name} (copy)` });
  await expect(copy).toHaveCount(1);
  await expect(copy).toContainText('2 nodes · 1 connection');
  await copy.getByRole('button', { name: 'Delete' }).click();
  const dialog = page.getByTestId('confirm-delete');
  await expect(dialog).toContainText(`Delete “${name} (copy)”?`);
  await shot(page, 'home-confirm-delete');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await expect(copy).toHaveCount(1);
  await copy.getByRole('button', { name: 'Delete' }).click();
  await dialog.getByRole('button', { name: 'Delete workflow' }).click();
  await expect(copy).toHaveCount(0);
  await expect(page.getByTestId('home-notice')).toContainText(`Deleted “${name} (copy)”`);

  // Open goes to the editor.
  await rows.filter({ hasText: name }).first().getByRole('button', { name: 'Open' }).click();
  await expect(page.getByTestId('node-bounds_filter')).toBeVisible();
});
