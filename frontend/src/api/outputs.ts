// A node's outputs, as the service keeps them after a run. Datasets can be
// read in windows of rows, sorted by the service, so that a table of a
// million rows asks only for what is on screen.
import { api, ok, type OutputEntry, type Schemas } from './client';

export type DatasetWindow = Schemas['DatasetWindow'];
/** An output, with the window of rows it holds when it is a dataset read in part. */
export type WindowedEntry = OutputEntry & { window?: DatasetWindow | null };

export interface WindowQuery {
  offset?: number;
  limit?: number;
  sort?: string;
  direction?: 'asc' | 'desc';
}

const outputsAt = (workflowId: string, nodeId: string, query?: WindowQuery & { output_key?: string }) =>
  api.GET('/workflows/{workflow_id}/nodes/{node_id}/outputs', {
    params: { path: { workflow_id: workflowId, node_id: nodeId }, query },
  });

/** Every output of a node, by output key; datasets only up to `window.limit` rows when a window is given. */
export async function getNodeOutputs(workflowId: string, nodeId: string, window?: WindowQuery): Promise<Record<string, WindowedEntry>> {
  const r = await ok(outputsAt(workflowId, nodeId, window));
  return 'outputs' in r ? r.outputs : { [r.output_key]: r as WindowedEntry };
}

/** One window of a dataset output. */
export async function getRows(workflowId: string, nodeId: string, outputKey: string, window: WindowQuery): Promise<WindowedEntry> {
  return (await ok(outputsAt(workflowId, nodeId, { ...window, output_key: outputKey }))) as WindowedEntry;
}
