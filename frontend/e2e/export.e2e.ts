import { expect, test, type Page } from '@playwright/test';
import { readFileSync } from 'node:fs';
import { base } from './base';

// A dataset written by an export node is saved from its outputs panel.

async function api<T>(page: Page, method: string, url: string, data?: unknown): Promise<T> {
  const r = await page.request.fetch(`${base()}${url}`, { method, data });
  expect(r.ok(), `${method} ${url}: ${await r.text()}`).toBeTruthy();
  return (await r.json()) as T;
}

test('download the file an export node wrote', async ({ page }) => {
  const wf = (await api<{ workflow_id: string }>(page, 'POST', '/workflows/', { name: 'Export' })).workflow_id;
  const add = async (node_type: string, config: Record<string, unknown> = {}) =>
    (await api<{ node_id: string }>(page, 'POST', `/workflows/${wf}/nodes`, { node_type, config })).node_id;
  const input = await add('file_input');
  await api(page, 'POST', `/workflows/${wf}/file_input/${input}/upload`, {
    file_name: 'to_export.csv',
    content: 'x1,f\n0.5,1\n1.5,2\n',
    overwrite: true,
  });
  await api(page, 'PATCH', `/workflows/${wf}/nodes/${input}`, { config: { file_path: 'uploads/to_export.csv' } });
  const out = await add('dataset_export', { format: 'csv', file_path: `exports/e2e_${Date.now()}.csv` });
  await api(page, 'POST', `/workflows/${wf}/connections`, { source_node_id: input, target_node_id: out });
  await api(page, 'POST', `/workflows/${wf}/execute`);

  await page.goto(`${base()}/frontend/#/workflow/${wf}`);
  await page.getByTestId('node-dataset_export').getByRole('button', { name: 'Open outputs' }).click();
  const card = page.getByTestId('exported-file');
  await expect(card).toContainText('2 rows');
  const [download] = await Promise.all([page.waitForEvent('download'), card.getByRole('link', { name: 'Download the file' }).click()]);
  const text = readFileSync((await download.path())!, 'utf8');
  expect(text.split('\n')[0]).toContain('x1');
  expect(text).toContain('1.5');
});
