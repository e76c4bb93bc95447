// Automatic layout of a workflow, left to right along its connections. elkjs
// is loaded when a layout is first asked for, not with the editor.
import type ELKType from 'elkjs/lib/elk.bundled.js';
import elkUrl from 'elkjs/lib/elk.bundled.js?url';
import type { XY } from './mapping';
import { loadVendorScript } from './vendorScript';

export interface LayoutInput {
  nodes: { id: string; width: number; height: number }[];
  edges: { id: string; source: string; target: string }[];
}

export async function autoLayout(g: LayoutInput): Promise<Record<string, XY>> {
  const ELK = await loadVendorScript<typeof ELKType>(elkUrl, 'ELK');
  const elk = new ELK();
  const ids = new Set(g.nodes.map((n) => n.id));
  const res = await elk.layout({
    id: 'root',
    layoutOptions: {
      'elk.algorithm': 'layered',
      'elk.direction': 'RIGHT',
      'elk.layered.spacing.nodeNodeBetweenLayers': '80',
      'elk.spacing.nodeNode': '40',
      'elk.layered.nodePlacement.strategy': 'BRANDES_KOEPF',
    },
    children: g.nodes.map((n) => ({ id: n.id, width: n.width, height: n.height })),
    edges: g.edges
      .filter((e) => ids.has(e.source) && ids.has(e.target))
      .map((e) => ({ id: e.id, sources: [e.source], targets: [e.target] })),
  });
  const out: Record<string, XY> = {};
  for (const c of res.children ?? []) out[c.id] = { x: c.x ?? 0, y: c.y ?? 0 };
  return out;
}
