// The editor's service calls, each written once: a workflow's nodes,
// connections, runs and stored picture. Every function answers the service's
// record or throws an ApiError with the service's own message.
import {
  api,
  ok,
  type ConnectionRequest,
  type ConnectionValidationResponse,
  type ExecutionResponse,
  type NodeConnection,
  type NodeExecutor,
  type NodeResponse,
  type WorkflowResponse,
} from './client';

const at = (workflow_id: string) => ({ params: { path: { workflow_id } } });
const atNode = (workflow_id: string, node_id: string) => ({ params: { path: { workflow_id, node_id } } });

export type Config = Record<string, unknown>;

export const workflowsApi = {
  list: (): Promise<WorkflowResponse[]> => ok(api.GET('/workflows/')),
  create: (name: string): Promise<WorkflowResponse> => ok(api.POST('/workflows/', { body: { name } })),
  rename: (id: string, name: string): Promise<WorkflowResponse> =>
    ok(api.PATCH('/workflows/{workflow_id}', { ...at(id), body: { name } })),

  nodes: (id: string): Promise<NodeResponse[]> => ok(api.GET('/workflows/{workflow_id}/nodes', at(id))),
  addNode: (id: string, nodeType: string, config: Config = {}): Promise<NodeResponse> =>
    ok(api.POST('/workflows/{workflow_id}/nodes', { ...at(id), body: { node_type: nodeType, config } })),
  configure: (id: string, nodeId: string, config: Config): Promise<NodeResponse> =>
    ok(api.PATCH('/workflows/{workflow_id}/nodes/{node_id}', { ...atNode(id, nodeId), body: { config } })),
  /** Removes a node; one already gone counts as removed. */
  removeNode: async (id: string, nodeId: string): Promise<void> => {
    const r = await api.DELETE('/workflows/{workflow_id}/nodes/{node_id}', atNode(id, nodeId));
    if (!r.response.ok && r.response.status !== 404) await ok(Promise.resolve(r));
  },

  connections: (id: string): Promise<NodeConnection[]> => ok(api.GET('/workflows/{workflow_id}/connections', at(id))),
  validate: (id: string, req: ConnectionRequest): Promise<ConnectionValidationResponse> =>
    ok(api.POST('/workflows/{workflow_id}/connections/validate', { ...at(id), body: req })),
  connect: (id: string, req: ConnectionRequest): Promise<ConnectionValidationResponse> =>
    ok(api.POST('/workflows/{workflow_id}/connections', { ...at(id), body: req })) as Promise<ConnectionValidationResponse>,
  disconnect: async (id: string, req: Required<ConnectionRequest>): Promise<void> => {
    await ok(api.DELETE('/workflows/{workflow_id}/connections', { params: { path: { workflow_id: id }, query: req } }));
  },

  /** Where a node's work runs: its own choice, the one in effect, those of the service, its last cluster job. */
  executor: (id: string, nodeId: string): Promise<NodeExecutor> =>
    ok(api.GET('/workflows/{workflow_id}/nodes/{node_id}/executor', atNode(id, nodeId))),
  /** A node's own choice of executor; null goes back to its node type's or the service's. */
  chooseExecutor: (id: string, nodeId: string, executor: string | null): Promise<NodeExecutor> =>
    ok(api.PUT('/workflows/{workflow_id}/nodes/{node_id}/executor', { ...atNode(id, nodeId), body: { executor } })),

  status: (id: string): Promise<ExecutionResponse> => ok(api.GET('/workflows/{workflow_id}/status', at(id))),
  run: (id: string, parallel: boolean): Promise<ExecutionResponse> =>
    ok(api.POST('/workflows/{workflow_id}/execute', { params: { path: { workflow_id: id }, query: { parallel } } })),
  runNode: async (id: string, nodeId: string): Promise<void> => {
    await ok(api.POST('/workflows/{workflow_id}/nodes/{node_id}/execute', atNode(id, nodeId)));
  },
  cancel: async (id: string): Promise<void> => {
    await ok(api.POST('/workflows/{workflow_id}/cancel', at(id)));
  },
};

/** Values kept for the front end in the service's UI store, as text. */
export const uiStore = {
  /** The stored text, or null when the key holds nothing. */
  read: async (key: string): Promise<string | null> => {
    const r = await api.GET('/ui-store/{key}', { params: { path: { key } } });
    return r.response.ok ? (r.data?.data ?? null) : null;
  },
  /** Stores the text under the key, whether or not it held a value before. */
  write: async (key: string, text: string): Promise<void> => {
    const at = { params: { path: { key } }, body: { data: text } };
    const r = await api.PUT('/ui-store/{key}', at);
    if (r.response.status === 404) await ok(api.POST('/ui-store/{key}', at));
    else if (!r.response.ok) await ok(Promise.resolve(r));
  },
};
