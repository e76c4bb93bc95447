import { expect, test, type Page } from '@playwright/test';
import { base } from './base';

// A run stopped in the middle of a surrogate training: every node ends in a
// state that tells the truth about it.

async function api<T>(page: Page, method: string, url: string, data?: unknown): Promise<T> {
  const r = await page.request.fetch(`${base()}${url}`, { method, data });
  expect(r.ok(), `${method} ${url}: ${await r.text()}`).toBeTruthy();
  return (await r.json()) as T;
}

test('cancel a running surrogate training', async ({ page }) => {
  // 1,500 designs of four variables: a Kriging fit of many starts takes seconds.
  const rows = ['x1,x2,x3,x4,y'];
  for (let i = 0; i < 1500; i++) {
    // A Kronecker sequence: well spread, no two designs alike.
    const x = [Math.SQRT2, Math.PI, Math.E, Math.sqrt(7)].map((a) => (i * a) % 1);
    rows.push([...x, Math.sin(6 * x[0]) + x[1] * x[2] - x[3] ** 2].join(','));
  }
  const wf = (await api<{ workflow_id: string }>(page, 'POST', '/workflows/', { name: 'Stop training' })).workflow_id;
  const add = async (node_type: string, config: Record<string, unknown> = {}) =>
    (await api<{ node_id: string }>(page, 'POST', `/workflows/${wf}/nodes`, { node_type, config })).node_id;
  const input = await add('file_input');
  await api(page, 'POST', `/workflows/${wf}/file_input/${input}/upload`, {
    file_name: 'training.csv',
    content: rows.join('\n'),
    overwrite: true,
  });
  await api(page, 'PATCH', `/workflows/${wf}/nodes/${input}`, {
    config: { file_path: 'uploads/training.csv', design_variables: ['x1', 'x2', 'x3', 'x4'], evaluations: ['y'] },
  });
  await api(page, 'POST', `/workflows/${wf}/nodes/${input}/execute`);
  const out = await api<{ data: { registry: { parameters: { id: number; name: string }[] } } }>(
    page,
    'GET',
    `/workflows/${wf}/nodes/${input}/outputs?output_key=output&limit=0`,
  );
  const y = out.data.registry.parameters.find((p) => p.name === 'y')!.id;
  const surrogate = await add('smt_surrogate', { evaluation_param_ids: [y], model_type: 'kriging', n_starts: 40 });
  const plot = await add('interactive_plot');
  await api(page, 'POST', `/workflows/${wf}/connections`, { source_node_id: input, target_node_id: surrogate });
  await api(page, 'POST', `/workflows/${wf}/connections`, {
    source_node_id: input,
    target_node_id: plot,
  });

  await page.goto(`${base()}/frontend/#/workflow/${wf}`);
  await expect(page.locator('.live.on')).toBeVisible();
  await page.getByRole('button', { name: 'Run sequentially' }).click();
  const training = page.getByTestId('node-smt_surrogate');
  await expect(training).toHaveAttribute('data-status', 'running');
  await page.getByRole('button', { name: 'Stop' }).click();

  // The training ends failed with the cancellation; the input that was done
  // stays done; nothing stays "running".
  await expect(training).toHaveAttribute('data-status', 'failed');
  await expect(training.getByTestId('node-error')).toContainText(/cancel/i);
  await expect(page.getByTestId('node-file_input')).toHaveAttribute('data-status', /completed|cached/);
  await expect(page.getByTestId('workflow-status')).toHaveText('failed');
  await expect(page.locator('[data-status="running"]')).toHaveCount(0);
  const plotStatus = page.getByTestId('node-interactive_plot').getByTestId('node-status');
  await expect(plotStatus).toHaveText(/not run|completed/);
  // The service says the same.
  const status = await api<{ nodes: Record<string, { status: string }> }>(page, 'GET', `/workflows/${wf}/status`);
  expect(status.nodes[surrogate].status).toBe('failed');
});

test('a lost event stream is said in a banner with a retry', async ({ page }) => {
  const wf = (await api<{ workflow_id: string }>(page, 'POST', '/workflows/', { name: 'Lost stream' })).workflow_id;
  // The stream is refused, as by a proxy in between while the service restarts.
  await page.route('**/events?**', (r) => r.fulfill({ status: 503, body: 'unavailable' }));
  await page.goto(`${base()}/frontend/#/workflow/${wf}`);
  const banner = page.getByTestId('connection-lost');
  await expect(banner).toContainText('live states are not arriving');
  await expect(page.locator('.live.on')).toHaveCount(0);
  await page.unroute('**/events?**');
  await banner.getByRole('button', { name: 'Retry now' }).click();
  await expect(page.locator('.live.on')).toBeVisible();
  await expect(banner).toHaveCount(0);
});
