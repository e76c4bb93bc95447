// A node's outputs, as the service keeps them after a run.
import { api, ok, type OutputEntry } from './client';

/** Every output of a node, by output key. */
export async function getNodeOutputs(workflowId: string, nodeId: string): Promise<Record<string, OutputEntry>> {
  const r = await ok(
    api.GET('/workflows/{workflow_id}/nodes/{node_id}/outputs', { params: { path: { workflow_id: workflowId, node_id: nodeId } } }),
  );
  return 'outputs' in r ? r.outputs : { [r.output_key]: r as OutputEntry };
}
