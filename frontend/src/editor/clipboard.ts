// Copying nodes with their configurations and the connections among them, and
// the graph walks that copying and editing need. The clipboard is kept in the
// browser's storage, so a copy made in one workflow pastes into another.
import type { Config } from '../api/workflows';
import type { Conn, XY } from '../lib/mapping';

export interface Clip {
  nodes: { id: string; nodeType: string; config: Config; offset: XY }[];
  /** Only connections whose two ends are both copied. */
  connections: Conn[];
}

const KEY = 'vz.clipboard';

/** The nodes given, placed relative to their top-left corner, and the connections among them. */
export function clipOf(
  nodes: { id: string; position: XY; nodeType: string; config: Config }[],
  connections: Conn[],
): Clip | null {
  if (!nodes.length) return null;
  const x0 = Math.min(...nodes.map((n) => n.position.x));
  const y0 = Math.min(...nodes.map((n) => n.position.y));
  const ids = new Set(nodes.map((n) => n.id));
  return {
    nodes: nodes.map((n) => ({
      id: n.id,
      nodeType: n.nodeType,
      config: n.config,
      offset: { x: n.position.x - x0, y: n.position.y - y0 },
    })),
    connections: connections.filter((c) => ids.has(c.source_node_id) && ids.has(c.target_node_id)),
  };
}

export function storeClip(clip: Clip): void {
  try {
    localStorage.setItem(KEY, JSON.stringify(clip));
  } catch {
    // Storage full or refused: the copy is lost, nothing else.
  }
}

export function storedClip(): Clip | null {
  try {
    const raw = JSON.parse(localStorage.getItem(KEY) ?? 'null') as Clip | null;
    return raw && Array.isArray(raw.nodes) && Array.isArray(raw.connections) ? raw : null;
  } catch {
    return null;
  }
}

/** Every node reached from the given one along connections, the node itself excluded. */
export function downstreamOf(nodeId: string, connections: Conn[]): string[] {
  const next = new Map<string, string[]>();
  for (const c of connections) next.set(c.source_node_id, [...(next.get(c.source_node_id) ?? []), c.target_node_id]);
  const seen = new Set<string>();
  const todo = [...(next.get(nodeId) ?? [])];
  while (todo.length) {
    const n = todo.pop()!;
    if (seen.has(n) || n === nodeId) continue;
    seen.add(n);
    todo.push(...(next.get(n) ?? []));
  }
  return [...seen];
}
