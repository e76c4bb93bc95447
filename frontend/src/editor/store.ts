// The editor's state and its actions, one store per open workflow. Every edit
// goes to the service first and reaches the screen once the service agreed;
// each is recorded as the operations that made it, so undo and redo replay
// inverse calls (see history.ts).
import { createContext, useContext } from 'react';
import { createStore, useStore, type StoreApi } from 'zustand';
import { applyEdgeChanges, applyNodeChanges, type EdgeChange, type NodeChange, type Viewport } from '@xyflow/react';
import { ApiError, messageOf, type ConnectionRequest, type ConnectionValidationResponse, type ExecutionResponse, type NodeResponse } from '../api/client';
import { workflowsApi, uiStore, type Config } from '../api/workflows';
import type { Registry } from '../api/registry';
import { conn, edgeNotes, layoutKey, refusal, requestKey, serializeLayout, toFlowEdge, toFlowNode, type Conn, type XY } from '../lib/mapping';
import { applySummary, didNotRun, initialRun, reduceEvent, type RunState, type WorkflowEvent } from '../lib/events';
import {
  emptyHistory,
  inverse,
  record,
  redone,
  removalOps,
  resolve,
  resolveConn,
  undone,
  type History,
  type Op,
  type Step,
} from './history';
import { downstreamOf, type Clip } from './clipboard';
import type { VzEdge, VzNode } from '../components/FlowParts';

export type Toast = { text: string; level: 'error' | 'info' };

export interface EditorState {
  workflowId: string;
  registry: Registry;
  nodes: VzNode[];
  edges: VzEdge[];
  configs: Record<string, NodeResponse>;
  run: RunState;
  summary: ExecutionResponse | null;
  running: boolean;
  selected: string | null;
  outputsOf: string | null;
  /** Short messages shown on a node for a while (a refused connection, a failed run). */
  notices: Record<string, string>;
  /** Nodes whose outputs were made with a configuration that has changed since. */
  outdated: Record<string, true>;
  toast: Toast | null;
  /** The workflow was deleted elsewhere. */
  gone: boolean;
  loaded: boolean;
  streamOpen: boolean;
  history: History;
  /** Recorded node id → the id the node has now (see history.ts). */
  aliases: Record<string, string>;
  viewport: Viewport | null;
  /** The service's answers to connection checks, by request. */
  validations: Record<string, ConnectionValidationResponse>;
  /** Which side panels are open; on a small screen the palette starts closed. */
  panels: Panels;
}

export interface Panels {
  palette: boolean;
  side: boolean;
  /** The overview map in the canvas's corner. */
  map: boolean;
}

const PANELS_KEY = 'vz.panels';

/** On a short screen the map would cover a good part of the canvas: it starts hidden. */
function tallScreen(): boolean {
  return typeof window === 'undefined' || window.innerHeight >= 800;
}

function initialPanels(): Panels {
  try {
    const kept = JSON.parse(localStorage.getItem(PANELS_KEY) ?? 'null') as Partial<Panels> | null;
    if (kept && typeof kept.palette === 'boolean' && typeof kept.side === 'boolean')
      return { palette: kept.palette, side: kept.side, map: typeof kept.map === 'boolean' ? kept.map : tallScreen() };
  } catch {
    // Nothing kept.
  }
  const wide = typeof window === 'undefined' || window.innerWidth >= 1200;
  return { palette: wide, side: true, map: tallScreen() };
}

export interface EditorActions {
  /** Takes the graph as the service has it. */
  loaded_(nodes: VzNode[], edges: VzEdge[], configs: NodeResponse[], registry: Registry): void;
  fail(e: unknown): void;
  showToast(text: string, level?: Toast['level']): void;
  notice(nodeId: string, text: string): void;
  event(e: WorkflowEvent): void;
  /** `askedAt`: the run state's `seen` count when the summary was asked for (see applySummary). */
  setSummary(s: ExecutionResponse, askedAt?: number): void;
  setStreamOpen(open: boolean): void;
  select(id: string | null): void;
  openOutputs(id: string | null): void;
  setViewport(v: Viewport): void;
  togglePanel(which: keyof Panels): void;
  saveLayout(): void;

  onNodesChange(changes: NodeChange<VzNode>[]): void;
  onEdgesChange(changes: EdgeChange<VzEdge>[]): void;
  /** Positions at the start of a drag, to record the move when it ends. */
  dragStart(ids: string[]): void;
  dragStop(): void;

  addNode(nodeType: string, position: XY, config?: Config): Promise<string | null>;
  removeNodes(ids: string[]): Promise<void>;
  /** Removes nodes with their connections and other connections, as one step. */
  remove(nodeIds: string[], edges: VzEdge[]): Promise<void>;
  connect(req: ConnectionRequest): Promise<boolean>;
  /** Moves one end of a connection to another port, as one step. */
  reconnect(old: VzEdge, req: ConnectionRequest): Promise<void>;
  disconnect(edges: VzEdge[]): Promise<void>;
  /** Puts a node on an existing connection: source → node → target. */
  insertOnEdge(edge: VzEdge, nodeType: string, position: XY): Promise<void>;
  configure(nodeId: string, config: Config): Promise<NodeResponse>;
  renameWorkflow(name: string, before: string): Promise<boolean>;
  arrange(positions: Record<string, XY>): void;
  paste(clip: Clip, at: XY): Promise<void>;
  validate(req: ConnectionRequest): Promise<ConnectionValidationResponse>;

  /** Makes the last n recorded steps one, e.g. adding a node and loading a file into it. */
  mergeLast(n: number, label: string): void;
  /** Drops the last n recorded steps whose effects cancel out (a node added, then removed). */
  forgetLast(n: number): void;
  undo(): Promise<void>;
  redo(): Promise<void>;

  runWorkflow(parallel: boolean): Promise<void>;
  runNode(nodeId: string): Promise<void>;
  cancelRun(): Promise<void>;
}

export type Editor = EditorState & EditorActions;
export type EditorStore = StoreApi<Editor>;

export const EditorContext = createContext<EditorStore | null>(null);

/** A slice of the open workflow's editor state. */
export function useEditor<T>(pick: (s: Editor) => T): T {
  const store = useContext(EditorContext);
  if (!store) throw new Error('useEditor outside an editor');
  return useStore(store, pick);
}

export function useEditorStore(): EditorStore {
  const store = useContext(EditorContext);
  if (!store) throw new Error('useEditorStore outside an editor');
  return store;
}

/** The nodes with what the run state says of each: status, time, error, outputs, not run. */
export function nodesWithRun(nodes: VzNode[], run: RunState): VzNode[] {
  let changed = false;
  const out = nodes.map((n) => {
    const r = run.nodes[n.id] ?? { status: n.data.status, executionTime: n.data.executionTime, error: n.data.error };
    const notRun = didNotRun(run, n.id) && r.status === 'pending';
    const hasOutputs = n.data.hasOutputs || r.status === 'completed' || r.status === 'cached';
    if (
      r.status === n.data.status &&
      r.executionTime === n.data.executionTime &&
      r.error === n.data.error &&
      hasOutputs === n.data.hasOutputs &&
      notRun === Boolean(n.data.notRun)
    )
      return n;
    changed = true;
    return { ...n, data: { ...n.data, status: r.status, executionTime: r.executionTime, error: r.error, hasOutputs, notRun } };
  });
  return changed ? out : nodes;
}

export function createEditorStore(workflowId: string, onWorkflowRenamed: () => void = () => {}): EditorStore {
  const wf = workflowsApi;
  let toastTimer: ReturnType<typeof setTimeout> | null = null;
  let saveTimer: ReturnType<typeof setTimeout> | null = null;
  let dragFrom: Record<string, XY> = {};
  let lastConfigured = 0;
  // Edits run one at a time, in the order they were asked for: an undo must
  // never overtake the edit it takes back.
  let queue: Promise<unknown> = Promise.resolve();
  const serial = <T,>(work: () => Promise<T>): Promise<T> => {
    const next = queue.then(work, work);
    queue = next.catch(() => undefined);
    return next;
  };

  return createStore<Editor>()((set, get) => {
    const id = (ref: string) => resolve(get().aliases, ref);
    const conns = (): Conn[] => get().edges.map((e) => e.data!.connection);
    const positionOf = (nodeId: string): XY => get().nodes.find((n) => n.id === nodeId)?.position ?? { x: 0, y: 0 };

    /** Marks a node and everything below it out of date when it had outputs. */
    const outdate = (nodeId: string) => {
      const s = get();
      const below = [nodeId, ...downstreamOf(nodeId, conns())];
      const out = { ...s.outdated };
      for (const n of below) {
        const run = s.run.nodes[n];
        const had = s.nodes.find((x) => x.id === n)?.data.hasOutputs || run?.status === 'completed' || run?.status === 'cached';
        if (had) out[n] = true;
      }
      set({ outdated: out });
    };

    // --- Applying operations to the service and the screen ---------------

    const addLocal = (n: NodeResponse, position: XY) =>
      set((s) => ({
        nodes: [...s.nodes, toFlowNode(n, s.registry[n.node_type], position) as VzNode],
        configs: { ...s.configs, [n.node_id]: n },
      }));

    const removeLocal = (nodeId: string) =>
      set((s) => {
        const { [nodeId]: _c, ...configs } = s.configs;
        return {
          nodes: s.nodes.filter((n) => n.id !== nodeId),
          edges: s.edges.filter((e) => e.source !== nodeId && e.target !== nodeId),
          configs,
          selected: s.selected === nodeId ? null : s.selected,
          outputsOf: s.outputsOf === nodeId ? null : s.outputsOf,
        };
      });

    const connectLocal = (c: Conn, notes: string[]) =>
      set((s) => {
        const e = toFlowEdge(c, notes) as VzEdge;
        return { edges: [...s.edges.filter((x) => x.id !== e.id), e], validations: {} };
      });

    const disconnectLocal = (c: Conn) => {
      const gone = toFlowEdge(c).id;
      set((s) => ({ edges: s.edges.filter((e) => e.id !== gone), validations: {} }));
    };

    const configLocal = (n: NodeResponse) =>
      set((s) => ({
        configs: { ...s.configs, [n.node_id]: n },
        nodes: s.nodes.map((x) => (x.id === n.node_id ? { ...x, data: { ...x.data, name: n.name } } : x)),
      }));

    /** Carries out one operation; the ids it names are recorded ids. */
    async function apply(op: Op): Promise<void> {
      switch (op.kind) {
        case 'add': {
          const n = await wf.addNode(workflowId, op.nodeType, op.config);
          const was = id(op.ref);
          if (n.node_id !== was) set((s) => ({ aliases: { ...s.aliases, [was]: n.node_id } }));
          addLocal(n, op.position);
          return;
        }
        case 'remove': {
          const nodeId = id(op.ref);
          await wf.removeNode(workflowId, nodeId);
          removeLocal(nodeId);
          return;
        }
        case 'connect': {
          const c = resolveConn(get().aliases, op.conn);
          const made = await wf.connect(workflowId, c);
          connectLocal(c, edgeNotes(made));
          return;
        }
        case 'disconnect': {
          const c = resolveConn(get().aliases, op.conn);
          await wf.disconnect(workflowId, c);
          disconnectLocal(c);
          return;
        }
        case 'move': {
          const to = Object.fromEntries(op.moves.map((m) => [id(m.ref), m.to]));
          set((s) => ({ nodes: s.nodes.map((n) => (to[n.id] ? { ...n, position: to[n.id] } : n)) }));
          return;
        }
        case 'configure': {
          const nodeId = id(op.ref);
          configLocal(await wf.configure(workflowId, nodeId, op.after));
          outdate(nodeId);
          return;
        }
        case 'rename-workflow': {
          await wf.rename(workflowId, op.after);
          onWorkflowRenamed();
          return;
        }
      }
    }

    /**
     * Replays a step's operations. When one fails midway the screen is read
     * again from the service, so that it never shows what the service lacks.
     */
    async function replay(step: Step): Promise<boolean> {
      try {
        for (const op of step.ops) await apply(op);
        return true;
      } catch (e) {
        get().fail(e);
        await reload();
        return false;
      } finally {
        get().saveLayout();
      }
    }

    async function reload(): Promise<void> {
      try {
        const [list, cs] = await Promise.all([wf.nodes(workflowId), wf.connections(workflowId)]);
        const s = get();
        const place = Object.fromEntries(s.nodes.map((n) => [n.id, n.position]));
        set({
          nodes: list.map((n, i) => toFlowNode(n, s.registry[n.node_type], place[n.node_id] ?? { x: 80 + 40 * i, y: 120 + 40 * i }) as VzNode),
          edges: cs.map((c) => toFlowEdge(c) as VzEdge),
          configs: Object.fromEntries(list.map((n) => [n.node_id, n])),
        });
      } catch (e) {
        get().fail(e);
      }
    }

    /** Carries out a new edit and records it as one undo step. */
    const edit = (label: string, ops: Op[]) =>
      serial(async () => {
        const done: Op[] = [];
        try {
          for (const op of ops) {
            await apply(op);
            done.push(op);
          }
          return true;
        } catch (e) {
          get().fail(e);
          return false;
        } finally {
          // What was done is undoable, even when the rest was refused.
          set((s) => ({ history: record(s.history, { label, ops: done }) }));
          get().saveLayout();
        }
      });

    const refreshStatus = async () => {
      try {
        const askedAt = get().run.seen;
        get().setSummary(await wf.status(workflowId), askedAt);
      } catch {
        // The stream or the next action says what is wrong.
      }
    };

    return {
      workflowId,
      registry: {},
      nodes: [],
      edges: [],
      configs: {},
      run: initialRun,
      summary: null,
      running: false,
      selected: null,
      outputsOf: null,
      notices: {},
      outdated: {},
      toast: null,
      gone: false,
      loaded: false,
      streamOpen: false,
      history: emptyHistory,
      aliases: {},
      viewport: null,
      validations: {},
      panels: initialPanels(),

      togglePanel(which) {
        const panels = { ...get().panels, [which]: !get().panels[which] };
        set({ panels });
        try {
          localStorage.setItem(PANELS_KEY, JSON.stringify(panels));
        } catch {
          // Kept for this page only.
        }
      },

      loaded_(nodes, edges, configs, registry) {
        // The run state was taken from the status when it came (setSummary);
        // events that arrived since are newer than it and stay.
        set((s) => ({
          nodes: nodesWithRun(nodes, s.run),
          edges,
          registry,
          configs: Object.fromEntries(configs.map((n) => [n.node_id, n])),
          loaded: true,
        }));
      },

      fail(e) {
        // A not-found answer naming this workflow means it was deleted
        // elsewhere: said once, plainly, instead of a toast per action.
        if (e instanceof ApiError && e.status === 404 && e.detail === `Workflow '${workflowId}' not found`) set({ gone: true });
        else get().showToast(messageOf(e));
      },

      showToast(text, level = 'error') {
        set({ toast: { text, level } });
        if (toastTimer) clearTimeout(toastTimer);
        toastTimer = setTimeout(() => set({ toast: null }), 10000);
      },

      notice(nodeId, text) {
        set((s) => ({ notices: { ...s.notices, [nodeId]: text } }));
        setTimeout(
          () =>
            set((s) => {
              if (s.notices[nodeId] !== text) return s;
              const { [nodeId]: _, ...rest } = s.notices;
              return { notices: rest };
            }),
          8000,
        );
      },

      event(e) {
        set((s) => {
          const run = reduceEvent(s.run, e);
          const nodes = nodesWithRun(s.nodes, run);
          // A node that runs again makes outputs for its current configuration.
          const nodeId =
            e.event_type === 'node_status_changed' && ['running', 'completed', 'cached'].includes(String(e.data.status))
              ? e.data.node_id
              : null;
          if (!nodeId || !s.outdated[nodeId]) return { run, nodes };
          const { [nodeId]: _, ...outdated } = s.outdated;
          return { run, nodes, outdated };
        });
      },

      setSummary(summary, askedAt) {
        set((s) => {
          const run = applySummary(s.run, summary, askedAt);
          return { run, nodes: nodesWithRun(s.nodes, run) };
        });
      },

      setStreamOpen(open) {
        set({ streamOpen: open });
      },

      select(nodeId) {
        if (get().selected !== nodeId) set({ selected: nodeId });
      },

      openOutputs(nodeId) {
        set({ outputsOf: nodeId });
      },

      setViewport(v) {
        set({ viewport: v });
        if (get().loaded) get().saveLayout();
      },

      saveLayout() {
        if (saveTimer) clearTimeout(saveTimer);
        saveTimer = setTimeout(async () => {
          const s = get();
          try {
            await uiStore.write(layoutKey(workflowId), serializeLayout(s.nodes, s.viewport));
          } catch (e) {
            get().showToast(`Layout not saved: ${messageOf(e)}`);
          }
        }, 250);
      },

      onNodesChange(changes) {
        // Removal goes through the service (removeNodes); the rest is the canvas's own.
        const kept = changes.filter((c) => c.type !== 'remove');
        if (kept.length) set((s) => ({ nodes: applyNodeChanges(kept, s.nodes) }));
      },

      onEdgesChange(changes) {
        const kept = changes.filter((c) => c.type !== 'remove');
        if (kept.length) set((s) => ({ edges: applyEdgeChanges(kept, s.edges) }));
      },

      dragStart(ids) {
        dragFrom = Object.fromEntries(ids.map((n) => [n, positionOf(n)]));
      },

      dragStop() {
        const moves = Object.entries(dragFrom)
          .map(([ref, from]) => ({ ref, from, to: positionOf(ref) }))
          .filter((m) => m.from.x !== m.to.x || m.from.y !== m.to.y);
        dragFrom = {};
        if (moves.length) set((s) => ({ history: record(s.history, { label: moves.length > 1 ? 'Move nodes' : 'Move node', ops: [{ kind: 'move', moves }] }) }));
        get().saveLayout();
      },

      async addNode(nodeType, position, config = {}) {
        return serial(async () => {
          try {
            const n = await wf.addNode(workflowId, nodeType, config);
            addLocal(n, position);
            set((s) => ({
              selected: n.node_id,
              // Selected on the canvas too, or the canvas's selection would take it back.
              nodes: s.nodes.map((x) => (x.selected === (x.id === n.node_id) ? x : { ...x, selected: x.id === n.node_id })),
              history: record(s.history, {
                label: `Add ${s.registry[nodeType]?.name ?? nodeType}`,
                ops: [{ kind: 'add', ref: n.node_id, nodeType, config: n.config as Config, position }],
              }),
            }));
            get().saveLayout();
            return n.node_id;
          } catch (e) {
            get().fail(e);
            return null;
          }
        });
      },

      removeNodes: (ids) => get().remove(ids, []),

      async remove(ids, edges) {
        const s = get();
        const nodes = ids
          .filter((n) => s.configs[n])
          .map((n) => ({ ref: n, nodeType: s.configs[n].node_type, config: s.configs[n].config as Config, position: positionOf(n) }));
        const gone = new Set(ids);
        // Connections of removed nodes are taken with them (removalOps).
        const alone: Op[] = edges
          .map((e) => e.data!.connection)
          .filter((c) => !gone.has(c.source_node_id) && !gone.has(c.target_node_id))
          .map((c) => ({ kind: 'disconnect', conn: c }));
        const ops = [...alone, ...(nodes.length ? removalOps(nodes, conns()) : [])];
        if (!ops.length) return;
        const label =
          nodes.length > 1
            ? `Remove ${nodes.length} nodes`
            : nodes.length === 1
              ? `Remove ${s.configs[nodes[0].ref].name}`
              : alone.length > 1
                ? 'Remove connections'
                : 'Remove connection';
        await edit(label, ops);
      },

      async reconnect(old, req) {
        const c = conn(req);
        const was = old.data!.connection;
        if (toFlowEdge(c).id === old.id) return;
        // Checked first unless it lands on the input the old connection
        // holds, which the check would count as taken.
        const sameInput = c.target_node_id === was.target_node_id && c.target_input_key === was.target_input_key;
        if (!sameInput) try {
          const refused = refusal(await get().validate(c));
          if (refused) {
            get().notice(c.target_node_id, `Connection refused: ${refused}`);
            get().showToast(refused);
            return;
          }
        } catch (e) {
          get().fail(e);
          return;
        }
        await edit('Reconnect', [
          { kind: 'disconnect', conn: was },
          { kind: 'connect', conn: c },
        ]);
      },

      async connect(req) {
        const c = conn(req);
        try {
          const v = await get().validate(c);
          const refused = refusal(v);
          if (refused) {
            get().notice(c.target_node_id, `Connection refused: ${refused}`);
            get().showToast(refused);
            return false;
          }
        } catch (e) {
          get().fail(e);
          return false;
        }
        return edit('Connect', [{ kind: 'connect', conn: c }]);
      },

      async disconnect(edges) {
        const list = edges.map((e) => e.data!.connection);
        if (list.length) await edit(list.length > 1 ? 'Remove connections' : 'Remove connection', list.map((c) => ({ kind: 'disconnect', conn: c })));
      },

      async insertOnEdge(edge, nodeType, position) {
        const info = get().registry[nodeType];
        const input = Object.keys(info?.input_schema ?? {})[0];
        const output = Object.keys(info?.output_schema ?? {})[0];
        const old = edge.data!.connection;
        if (!input || !output) {
          get().showToast(`${info?.name ?? nodeType} has no input or no output to put on a connection`);
          return;
        }
        await serial(async () => {
          const done: Op[] = [];
          try {
            const n = await wf.addNode(workflowId, nodeType, {});
            addLocal(n, position);
            done.push({ kind: 'add', ref: n.node_id, nodeType, config: n.config as Config, position });
            const ops: Op[] = [
              { kind: 'disconnect', conn: old },
              { kind: 'connect', conn: { ...old, target_node_id: n.node_id, target_input_key: input } },
              { kind: 'connect', conn: { ...old, source_node_id: n.node_id, source_output_key: output } },
            ];
            for (const op of ops) {
              await apply(op);
              done.push(op);
            }
            set((s) => ({
              selected: n.node_id,
              nodes: s.nodes.map((x) => (x.selected === (x.id === n.node_id) ? x : { ...x, selected: x.id === n.node_id })),
            }));
          } catch (e) {
            get().fail(e);
          } finally {
            set((s) => ({ history: record(s.history, { label: `Insert ${info?.name ?? nodeType}`, ops: done }) }));
            get().saveLayout();
          }
        });
      },

      async configure(nodeId, config) {
        return serial(async () => {
          const before = get().configs[nodeId]?.config as Config | undefined;
          const n = await wf.configure(workflowId, nodeId, config);
          configLocal(n);
          const after = n.config as Config;
          if (before && JSON.stringify(before) !== JSON.stringify(after)) {
            // Only the keys that changed: undoing puts back just those.
            const keys = Object.keys(after).filter((k) => JSON.stringify(before[k]) !== JSON.stringify(after[k]));
            const pick = (c: Config) => Object.fromEntries(keys.map((k) => [k, c[k] ?? null]));
            set((s) => {
              const last = s.history.past[s.history.past.length - 1];
              const op = last?.ops.length === 1 ? last.ops[0] : null;
              // Typing in one field is one step, not one per keystroke.
              const typing = Date.now() - lastConfigured < 2000;
              if (
                typing &&
                op?.kind === 'configure' &&
                op.ref === nodeId &&
                !s.history.future.length &&
                Object.keys(op.after).join() === keys.join()
              ) {
                const merged: Step = { ...last, ops: [{ ...op, after: pick(after) }] };
                return { history: { past: [...s.history.past.slice(0, -1), merged], future: [] } };
              }
              return {
                history: record(s.history, {
                  label: keys.includes('name') ? 'Rename node' : 'Change configuration',
                  ops: [{ kind: 'configure', ref: nodeId, before: pick(before), after: pick(after) }],
                }),
              };
            });
            outdate(nodeId);
            lastConfigured = Date.now();
          }
          return n;
        });
      },

      async renameWorkflow(name, before) {
        return edit('Rename workflow', [{ kind: 'rename-workflow', before, after: name }]);
      },

      arrange(positions) {
        const moves = Object.entries(positions)
          .map(([ref, to]) => ({ ref, from: positionOf(ref), to }))
          .filter((m) => m.from.x !== m.to.x || m.from.y !== m.to.y);
        if (!moves.length) return;
        set((s) => ({
          nodes: s.nodes.map((n) => (positions[n.id] ? { ...n, position: positions[n.id] } : n)),
          history: record(s.history, { label: 'Auto layout', ops: [{ kind: 'move', moves }] }),
        }));
        get().saveLayout();
      },

      async paste(clip, at) {
        await serial(async () => {
          const done: Op[] = [];
          const made: Record<string, string> = {};
          try {
            for (const n of clip.nodes) {
              const position = { x: at.x + n.offset.x, y: at.y + n.offset.y };
              const created = await wf.addNode(workflowId, n.nodeType, n.config);
              addLocal(created, position);
              made[n.id] = created.node_id;
              done.push({ kind: 'add', ref: created.node_id, nodeType: n.nodeType, config: created.config as Config, position });
            }
            for (const c of clip.connections) {
              const op: Op = {
                kind: 'connect',
                conn: { ...c, source_node_id: made[c.source_node_id], target_node_id: made[c.target_node_id] },
              };
              await apply(op);
              done.push(op);
            }
          } catch (e) {
            get().fail(e);
          } finally {
            set((s) => ({
              history: record(s.history, { label: clip.nodes.length > 1 ? `Paste ${clip.nodes.length} nodes` : 'Paste node', ops: done }),
              nodes: s.nodes.map((n) => ({ ...n, selected: Object.values(made).includes(n.id) })),
            }));
            get().saveLayout();
          }
        });
      },

      async validate(req) {
        const key = requestKey(req);
        const known = get().validations[key];
        if (known) return known;
        const v = await wf.validate(workflowId, req);
        set((s) => ({ validations: { ...s.validations, [key]: v } }));
        return v;
      },

      mergeLast(n, label) {
        set((s) => {
          if (s.history.past.length < n) return s;
          const steps = s.history.past.slice(-n);
          const merged: Step = { label, ops: steps.flatMap((x) => x.ops) };
          return { history: { past: [...s.history.past.slice(0, -n), merged], future: s.history.future } };
        });
      },

      forgetLast(n) {
        set((s) => {
          if (s.history.past.length < n) return s;
          return { history: { past: s.history.past.slice(0, -n), future: s.history.future } };
        });
      },

      undo: () =>
        serial(async () => {
          const step = get().history.past[get().history.past.length - 1];
          if (!step) return;
          if (await replay(inverse(step))) set((s) => ({ history: undone(s.history) }));
        }),

      redo: () =>
        serial(async () => {
          const step = get().history.future[0];
          if (!step) return;
          if (await replay(step)) set((s) => ({ history: redone(s.history) }));
        }),

      async runWorkflow(parallel) {
        set({ running: true, summary: null });
        const runAskedAt = get().run.seen;
        try {
          const s = await wf.run(workflowId, parallel);
          get().setSummary(s, runAskedAt);
          set({ summary: s });
        } catch (e) {
          // A run the user stopped ended as asked: not an error to report.
          if (/Workflow execution cancelled/.test(messageOf(e))) get().showToast('Run stopped', 'info');
          else get().fail(e);
          try {
            const askedAt = get().run.seen;
            const s = await wf.status(workflowId);
            get().setSummary(s, askedAt);
            set({ summary: s });
          } catch {
            // Already said.
          }
        } finally {
          set({ running: false });
        }
      },

      async runNode(nodeId) {
        set({ running: true });
        try {
          await wf.runNode(workflowId, nodeId);
        } catch (e) {
          get().notice(nodeId, messageOf(e));
        } finally {
          set({ running: false });
          await refreshStatus();
        }
      },

      // Stops every run of the workflow under way, started here or
      // elsewhere; the states that follow arrive over the event stream.
      async cancelRun() {
        try {
          await wf.cancel(workflowId);
        } catch (e) {
          get().fail(e);
        }
      },
    };
  });
}
