// Mapping between the service's workflow records and the graph editor's
// nodes and edges, and the layout record kept in the UI store.
import type {
  ConnectionRequest,
  ConnectionValidationResponse,
  NodeConnection,
  NodeRegistryInfo,
  NodeResponse,
  NodeStatus,
} from '../api/client';

export interface XY {
  x: number;
  y: number;
}

export interface Viewport extends XY {
  zoom: number;
}

/** What the editor's node component shows. */
export interface NodeData extends Record<string, unknown> {
  nodeId: string;
  nodeType: string;
  name: string;
  typeName: string;
  inputs: Port[];
  outputs: Port[];
  status: NodeStatus;
  executionTime: number | null;
  error: string | null;
  hasOutputs: boolean;
  /** The last run failed before this node could start. */
  notRun?: boolean;
}

export interface Port {
  key: string;
  type: string;
}

export interface FlowNode {
  id: string;
  type: 'vz';
  position: XY;
  data: NodeData;
}

/** A connection with both port keys spelled out. */
export type Conn = Required<Pick<NodeConnection, 'source_node_id' | 'target_node_id'>> & {
  source_output_key: string;
  target_input_key: string;
};

export function conn(c: NodeConnection | ConnectionRequest): Conn {
  return {
    source_node_id: c.source_node_id,
    target_node_id: c.target_node_id,
    source_output_key: c.source_output_key ?? 'output',
    target_input_key: c.target_input_key ?? 'dataset',
  };
}

export interface EdgeData extends Record<string, unknown> {
  connection: Conn;
  /** Warnings and hints of the connection's validation, for its label. */
  notes: string[];
}

export interface FlowEdge {
  id: string;
  source: string;
  target: string;
  sourceHandle: string;
  targetHandle: string;
  type: 'vz';
  data: EdgeData;
}

/** The ports of a node type, in the order the registry declares them. */
export function portsOf(schema: Record<string, string> | undefined): Port[] {
  return Object.entries(schema ?? {}).map(([key, type]) => ({ key, type }));
}

export function toFlowNode(node: NodeResponse, info: NodeRegistryInfo | undefined, position: XY): FlowNode {
  return {
    id: node.node_id,
    type: 'vz',
    position,
    data: {
      nodeId: node.node_id,
      nodeType: node.node_type,
      name: node.name,
      typeName: info?.name ?? node.node_type,
      inputs: portsOf(info?.input_schema),
      outputs: portsOf(info?.output_schema),
      status: node.status,
      executionTime: node.execution_time ?? null,
      error: node.error_message ?? null,
      hasOutputs: node.has_outputs,
    },
  };
}

export function edgeId(c: Conn): string {
  return `${c.source_node_id}:${c.source_output_key}->${c.target_node_id}:${c.target_input_key}`;
}

export function toFlowEdge(raw: NodeConnection | ConnectionRequest, notes: string[] = []): FlowEdge {
  const c = conn(raw);
  return {
    id: edgeId(c),
    source: c.source_node_id,
    target: c.target_node_id,
    sourceHandle: c.source_output_key,
    targetHandle: c.target_input_key,
    type: 'vz',
    data: { connection: c, notes },
  };
}

/** The connection that a drag from one handle to another asks for. */
export function connectionRequest(conn: {
  source: string | null;
  target: string | null;
  sourceHandle?: string | null;
  targetHandle?: string | null;
}): ConnectionRequest | null {
  if (!conn.source || !conn.target) return null;
  return {
    source_node_id: conn.source,
    target_node_id: conn.target,
    source_output_key: conn.sourceHandle || 'output',
    target_input_key: conn.targetHandle || 'dataset',
  };
}

export function requestKey(raw: ConnectionRequest): string {
  const r = conn(raw);
  return `${r.source_node_id}:${r.source_output_key}->${r.target_node_id}:${r.target_input_key}`;
}

/** Warnings and hints worth showing on an edge; errors refuse the edge instead. */
export function edgeNotes(v: ConnectionValidationResponse | undefined): string[] {
  if (!v) return [];
  return (v.issues ?? []).filter((i) => i.severity !== 'error').map((i) => i.message);
}

/** The first error of a refused connection, as the service words it. */
export function refusal(v: ConnectionValidationResponse): string | null {
  if (v.is_valid) return null;
  const errors = v.errors?.length ? v.errors : (v.issues ?? []).filter((i) => i.severity === 'error');
  return errors.map((e) => e.message).join('; ') || 'Connection refused';
}

/** What the editor keeps of a workflow's picture in the UI store. */
export interface LayoutRecord {
  positions: Record<string, XY>;
  viewport: Viewport | null;
}

export const layoutKey = (workflowId: string) => `layout.${workflowId}`;

export function parseLayout(text: string | null | undefined): LayoutRecord {
  const empty: LayoutRecord = { positions: {}, viewport: null };
  if (!text) return empty;
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return empty;
  }
  if (!raw || typeof raw !== 'object') return empty;
  const r = raw as { positions?: unknown; viewport?: unknown };
  const positions: Record<string, XY> = {};
  if (r.positions && typeof r.positions === 'object') {
    for (const [id, p] of Object.entries(r.positions as Record<string, unknown>)) {
      if (isXY(p)) positions[id] = { x: p.x, y: p.y };
    }
  }
  const v = r.viewport as Partial<Viewport> | undefined;
  const zoom = v?.zoom;
  const viewport = isXY(v) && typeof zoom === 'number' && zoom > 0 ? { x: v.x, y: v.y, zoom } : null;
  return { positions, viewport };
}

function isXY(p: unknown): p is XY {
  return (
    !!p &&
    typeof p === 'object' &&
    Number.isFinite((p as XY).x) &&
    Number.isFinite((p as XY).y)
  );
}

/** The layout of the given nodes only: removed nodes drop out of the record. */
export function serializeLayout(nodes: { id: string; position: XY }[], viewport: Viewport | null): string {
  const positions: Record<string, XY> = {};
  for (const n of nodes) positions[n.id] = { x: Math.round(n.position.x), y: Math.round(n.position.y) };
  return JSON.stringify({ positions, viewport });
}

/** The ids of the nodes that have no stored position. */
export function unplaced(nodeIds: string[], layout: LayoutRecord): string[] {
  return nodeIds.filter((id) => !layout.positions[id]);
}
