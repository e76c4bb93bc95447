// Undo and redo of graph edits. An edit is kept as the operations that made
// it, so undoing replays their inverses against the service, which stays the
// source of truth. A batch (a paste, a box delete, an auto layout) is one step.
//
// Nodes are named by the id they had when the step was recorded. A node that
// an undo brings back gets a new id from the service; the editor keeps an
// alias from the recorded id to the current one (see `resolve`).
import type { Conn, XY } from '../lib/mapping';

export type Config = Record<string, unknown>;

export type Op =
  | { kind: 'add'; ref: string; nodeType: string; config: Config; position: XY }
  | { kind: 'remove'; ref: string; nodeType: string; config: Config; position: XY }
  | { kind: 'connect'; conn: Conn }
  | { kind: 'disconnect'; conn: Conn }
  | { kind: 'move'; moves: { ref: string; from: XY; to: XY }[] }
  | { kind: 'configure'; ref: string; before: Config; after: Config }
  | { kind: 'rename-workflow'; before: string; after: string };

export interface Step {
  /** Says what the step did, for the undo and redo buttons' titles. */
  label: string;
  ops: Op[];
}

export interface History {
  past: Step[];
  future: Step[];
}

export const HISTORY_LIMIT = 200;
export const emptyHistory: History = { past: [], future: [] };

export function invertOp(op: Op): Op {
  switch (op.kind) {
    case 'add':
      return { ...op, kind: 'remove' };
    case 'remove':
      return { ...op, kind: 'add' };
    case 'connect':
      return { kind: 'disconnect', conn: op.conn };
    case 'disconnect':
      return { kind: 'connect', conn: op.conn };
    case 'move':
      return { kind: 'move', moves: op.moves.map((m) => ({ ref: m.ref, from: m.to, to: m.from })) };
    case 'configure':
      return { ...op, before: op.after, after: op.before };
    case 'rename-workflow':
      return { ...op, before: op.after, after: op.before };
  }
}

/** The step that takes the graph back: each operation inverted, last first. */
export function inverse(step: Step): Step {
  return { label: step.label, ops: [...step.ops].reverse().map(invertOp) };
}

/** A new edit: it becomes the step to undo, and nothing is left to redo. */
export function record(h: History, step: Step): History {
  if (!step.ops.length) return h;
  return { past: [...h.past, step].slice(-HISTORY_LIMIT), future: [] };
}

/** The history once its last step was undone. */
export function undone(h: History): History {
  const step = h.past[h.past.length - 1];
  if (!step) return h;
  return { past: h.past.slice(0, -1), future: [step, ...h.future] };
}

/** The history once its next step was redone. */
export function redone(h: History): History {
  const step = h.future[0];
  if (!step) return h;
  return { past: [...h.past, step], future: h.future.slice(1) };
}

/** The current id of a node named by a recorded id. */
export function resolve(aliases: Record<string, string>, ref: string): string {
  let id = ref;
  // A node brought back twice is aliased twice: follow the chain (ids are
  // never reused, so it has no cycle).
  for (let i = 0; i < 10_000 && aliases[id] !== undefined && aliases[id] !== id; i++) id = aliases[id];
  return id;
}

/** A connection with its ends' recorded ids replaced by the current ones. */
export function resolveConn(aliases: Record<string, string>, c: Conn): Conn {
  return { ...c, source_node_id: resolve(aliases, c.source_node_id), target_node_id: resolve(aliases, c.target_node_id) };
}

/**
 * The steps that remove nodes: their connections first, then the nodes, so
 * that undoing adds the nodes back before it connects them.
 */
export function removalOps(
  nodes: { ref: string; nodeType: string; config: Config; position: XY }[],
  connections: Conn[],
): Op[] {
  const ids = new Set(nodes.map((n) => n.ref));
  const touching = connections.filter((c) => ids.has(c.source_node_id) || ids.has(c.target_node_id));
  return [
    ...touching.map((c): Op => ({ kind: 'disconnect', conn: c })),
    ...nodes.map((n): Op => ({ kind: 'remove', ...n })),
  ];
}
