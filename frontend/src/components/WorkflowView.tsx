import { useCallback, useContext, useEffect, useMemo, useReducer, useRef, useState } from 'react';
import {
  Background,
  Controls,
  MiniMap,
  Panel,
  ReactFlow,
  ReactFlowProvider,
  applyEdgeChanges,
  applyNodeChanges,
  useConnection,
  useReactFlow,
  type Connection,
  type EdgeChange,
  type NodeChange,
  type Viewport,
} from '@xyflow/react';
import {
  ApiError,
  api,
  apiBase,
  ok,
  messageOf,
  type ConnectionRequest,
  type ConnectionValidationResponse,
  type ExecutionResponse,
  type NodeResponse,
  type WorkflowResponse,
} from '../api/client';
import { registry as loadRegistry, type Registry } from '../api/registry';
import {
  connectionRequest,
  edgeNotes,
  layoutKey,
  parseLayout,
  refusal,
  requestKey,
  serializeLayout,
  toFlowEdge,
  toFlowNode,
  unplaced,
  type XY,
} from '../lib/mapping';
import { EVENT_TYPES, applySummary, didNotRun, formatSeconds, initialRun, parseEvent, reduceEvent, type RunState, type WorkflowEvent } from '../lib/events';
import { go } from '../lib/route';
import { ThemeContext } from '../lib/theme';
import { autoLayout } from '../lib/layout';
import { DRAG_TYPE, Palette } from './Palette';
import { edgeTypes, nodeTypes, type VzEdge, type VzNode } from './FlowParts';
import { lazy, Suspense } from 'react';

// The form generator and the table and plot views load when first opened.
const Inspector = lazy(() => import('./Inspector').then((m) => ({ default: m.Inspector })));
const OutputsPanel = lazy(() => import('./OutputsPanel').then((m) => ({ default: m.OutputsPanel })));

type RunAction =
  | { kind: 'event'; event: WorkflowEvent; names: Record<string, string> }
  | { kind: 'summary'; summary: ExecutionResponse }
  | { kind: 'reset' };

function runReducer(s: RunState, a: RunAction): RunState {
  if (a.kind === 'event') return reduceEvent(s, a.event, a.names);
  if (a.kind === 'summary') return applySummary(s, a.summary);
  return initialRun;
}

interface Props {
  workflowId: string;
  workflow: WorkflowResponse | undefined;
  onRenamed: () => void;
}

export function WorkflowView(props: Props) {
  return (
    <ReactFlowProvider>
      <Editor {...props} />
    </ReactFlowProvider>
  );
}

function Editor({ workflowId, workflow, onRenamed }: Props) {
  const [registry, setRegistry] = useState<Registry>({});
  const flow = useReactFlow<VzNode, VzEdge>();
  const theme = useContext(ThemeContext);
  const [nodes, setNodes] = useState<VzNode[]>([]);
  const [edges, setEdges] = useState<VzEdge[]>([]);
  const [configs, setConfigs] = useState<Record<string, NodeResponse>>({});
  const [run, dispatch] = useReducer(runReducer, initialRun);
  const [selected, setSelected] = useState<string | null>(null);
  const [outputsOf, setOutputsOf] = useState<string | null>(null);
  const [notices, setNotices] = useState<Record<string, string>>({});
  const [toast, setToast] = useState<{ text: string; level: 'error' | 'info' } | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [streamOpen, setStreamOpen] = useState(false);
  const [running, setRunning] = useState(false);
  const [summary, setSummary] = useState<ExecutionResponse | null>(null);
  const [wfName, setWfName] = useState(workflow?.name ?? '');
  const validations = useRef(new Map<string, ConnectionValidationResponse>());
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const wrapper = useRef<HTMLDivElement>(null);
  const viewport = useRef<Viewport | null>(null);
  const layoutStored = useRef(false);
  const names = useMemo(() => Object.fromEntries(nodes.map((n) => [n.id, n.data.name])), [nodes]);
  const namesRef = useRef(names);
  namesRef.current = names;

  useEffect(() => setWfName(workflow?.name ?? ''), [workflow?.name]);

  const toastTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const showError = useCallback((text: string) => {
    setToast({ text, level: 'error' });
    if (toastTimer.current) clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => setToast(null), 10000);
  }, []);

  // A call the service answers with this workflow's not-found means it was
  // deleted elsewhere: said once, plainly, instead of a toast per action.
  const [gone, setGone] = useState(false);
  const fail = useCallback(
    (e: unknown) => {
      if (e instanceof ApiError && e.status === 404 && e.detail === `Workflow '${workflowId}' not found`) setGone(true);
      else showError(messageOf(e));
    },
    [workflowId, showError],
  );

  const notice = useCallback((nodeId: string, text: string) => {
    setNotices((n) => ({ ...n, [nodeId]: text }));
    setTimeout(() => setNotices((n) => {
      if (n[nodeId] !== text) return n;
      const { [nodeId]: _, ...rest } = n;
      return rest;
    }), 8000);
  }, []);

  // --- The picture kept in the UI store ---------------------------------
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const nodesRef = useRef(nodes);
  nodesRef.current = nodes;
  const saveLayout = useCallback(() => {
    if (saveTimer.current) clearTimeout(saveTimer.current);
    saveTimer.current = setTimeout(async () => {
      const text = serializeLayout(nodesRef.current, viewport.current);
      const key = layoutKey(workflowId);
      const body = { data: text };
      try {
        if (layoutStored.current) {
          const r = await api.PUT('/ui-store/{key}', { params: { path: { key } }, body });
          if (r.response.status === 404) await ok(api.POST('/ui-store/{key}', { params: { path: { key } }, body }));
          else if (!r.response.ok) await ok(Promise.resolve(r));
        } else {
          await ok(api.POST('/ui-store/{key}', { params: { path: { key } }, body }));
          layoutStored.current = true;
        }
      } catch (e) {
        showError(`Layout not saved: ${messageOf(e)}`);
      }
    }, 250);
  }, [workflowId, showError]);

  // --- Loading ------------------------------------------------------------
  const flowRef = useRef(flow);
  flowRef.current = flow;
  const load = useCallback(async () => {
    const flow = flowRef.current;
    try {
      const path = { workflow_id: workflowId };
      const [reg, list, conns, stored, status] = await Promise.all([
        loadRegistry(),
        ok(api.GET('/workflows/{workflow_id}/nodes', { params: { path } })),
        ok(api.GET('/workflows/{workflow_id}/connections', { params: { path } })),
        api.GET('/ui-store/{key}', { params: { path: { key: layoutKey(workflowId) } } }),
        ok(api.GET('/workflows/{workflow_id}/status', { params: { path } })),
      ]);
      layoutStored.current = stored.response.ok;
      const layout = parseLayout(stored.data?.data);
      const fresh = list.map((n, i) =>
        toFlowNode(n, reg[n.node_type], layout.positions[n.node_id] ?? { x: 80 + 280 * i, y: 120 }),
      ) as VzNode[];
      const es = conns.map((c) => toFlowEdge(c)) as VzEdge[];
      setRegistry(reg);
      setConfigs(Object.fromEntries(list.map((n) => [n.node_id, n])));
      setEdges(es);
      dispatch({ kind: 'summary', summary: status });
      const missing = unplaced(list.map((n) => n.node_id), layout);
      if (missing.length && fresh.length) {
        const pos = await autoLayout({
          nodes: fresh.map((n) => ({ id: n.id, width: 240, height: 140 })),
          edges: es,
        });
        for (const n of fresh) if (missing.includes(n.id) && pos[n.id]) n.position = pos[n.id];
      }
      setNodes(fresh);
      setLoaded(true);
      requestAnimationFrame(() => {
        // An empty workflow starts at the origin: a fit asked for before any
        // node exists would run when the first one is dropped and move it.
        if (layout.viewport) void flow.setViewport(layout.viewport);
        else if (fresh.length) void flow.fitView({ padding: 0.2, maxZoom: 1 });
        else void flow.setViewport({ x: 0, y: 0, zoom: 1 });
        viewport.current = layout.viewport ?? flow.getViewport();
        (window as unknown as { __vzReady?: number }).__vzReady = performance.now();
      });
    } catch (e) {
      setLoadError(messageOf(e));
    }
  }, [workflowId]);

  useEffect(() => {
    void load();
  }, [load]);

  // --- Live events -----------------------------------------------------
  useEffect(() => {
    // Resumable: after a dropped connection the browser reconnects with the
    // last event id and the service sends what was missed, or a reset when it
    // no longer holds it, after which the state is read afresh.
    const es = new EventSource(`${apiBase}/workflows/${encodeURIComponent(workflowId)}/events?resumable=true`);
    es.onopen = () => setStreamOpen(true);
    const onReset = () => {
      void api.GET('/workflows/{workflow_id}/status', { params: { path: { workflow_id: workflowId } } }).then((s) => {
        if (s.data) dispatch({ kind: 'summary', summary: s.data });
      });
    };
    es.addEventListener('reset', onReset);
    es.onerror = () => setStreamOpen(es.readyState === EventSource.OPEN);
    const handlers = EVENT_TYPES.map((t) => {
      const h = (m: MessageEvent) => {
        const ev = parseEvent(t, m.data);
        if (ev) dispatch({ kind: 'event', event: ev, names: namesRef.current });
      };
      es.addEventListener(t, h);
      return [t, h] as const;
    });
    return () => {
      for (const [t, h] of handlers) es.removeEventListener(t, h);
      es.removeEventListener('reset', onReset);
      es.close();
    };
  }, [workflowId]);

  // A node that reports outputs can open them.
  useEffect(() => {
    setNodes((ns) => {
      let changed = false;
      const out = ns.map((n) => {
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
        return {
          ...n,
          data: { ...n.data, status: r.status, executionTime: r.executionTime, error: r.error, hasOutputs, notRun },
        };
      });
      return changed ? out : ns;
    });
  }, [run]);

  // --- Node actions -------------------------------------------------------
  const addNode = useCallback(
    async (nodeType: string, position?: XY) => {
      try {
        const n = await ok(
          api.POST('/workflows/{workflow_id}/nodes', {
            params: { path: { workflow_id: workflowId } },
            body: { node_type: nodeType, config: {} },
          }),
        );
        const vp = flow.getViewport();
        const at = position ?? { x: (-vp.x + 200) / vp.zoom, y: (-vp.y + 150) / vp.zoom };
        setNodes((ns) => [...ns, toFlowNode(n, registry[nodeType], at) as VzNode]);
        setConfigs((c) => ({ ...c, [n.node_id]: n }));
        setSelected(n.node_id);
        saveLayout();
      } catch (e) {
        fail(e);
      }
    },
    [workflowId, registry, flow, saveLayout, showError, fail],
  );

  const onDrop = useCallback(
    (e: React.DragEvent) => {
      const t = e.dataTransfer.getData(DRAG_TYPE);
      if (!t) return;
      e.preventDefault();
      void addNode(t, flow.screenToFlowPosition({ x: e.clientX, y: e.clientY }));
    },
    [addNode, flow],
  );

  const runNode = useCallback(
    async (nodeId: string) => {
      setRunning(true);
      try {
        await ok(
          api.POST('/workflows/{workflow_id}/nodes/{node_id}/execute', {
            params: { path: { workflow_id: workflowId, node_id: nodeId } },
          }),
        );
      } catch (e) {
        notice(nodeId, messageOf(e));
      } finally {
        setRunning(false);
        const s = await api.GET('/workflows/{workflow_id}/status', { params: { path: { workflow_id: workflowId } } });
        if (s.data) dispatch({ kind: 'summary', summary: s.data });
      }
    },
    [workflowId, notice],
  );

  const runWorkflow = useCallback(
    async (parallel: boolean) => {
      setRunning(true);
      setSummary(null);
      try {
        const s = await ok(
          api.POST('/workflows/{workflow_id}/execute', {
            params: { path: { workflow_id: workflowId }, query: { parallel } },
          }),
        );
        dispatch({ kind: 'summary', summary: s });
        setSummary(s);
      } catch (e) {
        fail(e);
        const s = await api.GET('/workflows/{workflow_id}/status', { params: { path: { workflow_id: workflowId } } });
        if (s.data) {
          dispatch({ kind: 'summary', summary: s.data });
          setSummary(s.data);
        }
      } finally {
        setRunning(false);
      }
    },
    [workflowId, showError, fail],
  );

  const removeNodes = useCallback(
    async (ids: string[]) => {
      for (const id of ids) {
        const r = await api.DELETE('/workflows/{workflow_id}/nodes/{node_id}', {
          params: { path: { workflow_id: workflowId, node_id: id } },
        });
        if (!r.response.ok && r.response.status !== 404) {
          showError(messageOf(await ok(Promise.resolve(r)).catch((e) => e)));
          continue;
        }
        setNodes((ns) => ns.filter((n) => n.id !== id));
        setEdges((es) => es.filter((e) => e.source !== id && e.target !== id));
        if (selected === id) setSelected(null);
        if (outputsOf === id) setOutputsOf(null);
      }
      saveLayout();
    },
    [workflowId, selected, outputsOf, saveLayout, showError],
  );

  // Stops every run of the workflow under way, started here or elsewhere; the
  // states that follow arrive over the event stream.
  const cancelRun = useCallback(async () => {
    try {
      await ok(api.POST('/workflows/{workflow_id}/cancel', { params: { path: { workflow_id: workflowId } } }));
    } catch (e) {
      fail(e);
    }
  }, [workflowId, showError, fail]);

  const removeEdges = useCallback(
    async (list: VzEdge[]) => {
      for (const e of list) {
        const c = e.data!.connection;
        try {
          await ok(
            api.DELETE('/workflows/{workflow_id}/connections', {
              params: { path: { workflow_id: workflowId }, query: c },
            }),
          );
          setEdges((es) => es.filter((x) => x.id !== e.id));
        } catch (err) {
          fail(err);
        }
      }
    },
    [workflowId, showError, fail],
  );

  // --- Connections --------------------------------------------------------
  const validate = useCallback(
    async (req: ConnectionRequest): Promise<ConnectionValidationResponse> => {
      const key = requestKey(req);
      const known = validations.current.get(key);
      if (known) return known;
      const v = await ok(
        api.POST('/workflows/{workflow_id}/connections/validate', {
          params: { path: { workflow_id: workflowId } },
          body: req,
        }),
      );
      validations.current.set(key, v);
      bump();
      return v;
    },
    [workflowId],
  );

  const isValidConnection = useCallback((c: Connection | VzEdge) => {
    const req = connectionRequest(c);
    if (!req) return false;
    const v = validations.current.get(requestKey(req));
    return !v || v.is_valid;
  }, []);

  const onConnect = useCallback(
    async (c: Connection) => {
      const req = connectionRequest(c);
      if (!req) return;
      try {
        const v = await validate(req);
        const refused = refusal(v);
        if (refused) {
          notice(req.target_node_id, `Connection refused: ${refused}`);
          showError(refused);
          return;
        }
        const made = await ok(
          api.POST('/workflows/{workflow_id}/connections', {
            params: { path: { workflow_id: workflowId } },
            body: req,
          }),
        );
        validations.current.clear();
        setEdges((es) => [...es, toFlowEdge(req, edgeNotes(made)) as VzEdge]);
      } catch (e) {
        validations.current.clear();
        notice(req.target_node_id, messageOf(e));
        fail(e);
      }
    },
    [validate, workflowId, notice, showError, fail],
  );

  const onNodesChange = useCallback(
    (changes: NodeChange<VzNode>[]) => {
      const kept = changes.filter((c) => c.type !== 'remove');
      setNodes((ns) => applyNodeChanges(kept, ns));
    },
    [],
  );

  // Selection of edges is the canvas's own; removal goes through the service
  // (onEdgesDelete) and leaves the screen only once the service agreed.
  const onEdgesChange = useCallback((changes: EdgeChange<VzEdge>[]) => {
    const kept = changes.filter((c) => c.type !== 'remove');
    setEdges((es) => applyEdgeChanges(kept, es));
  }, []);

  const autoArrange = useCallback(async () => {
    const pos = await autoLayout({
      nodes: nodes.map((n) => ({ id: n.id, width: n.measured?.width ?? 240, height: n.measured?.height ?? 140 })),
      edges,
    });
    setNodes((ns) => ns.map((n) => (pos[n.id] ? { ...n, position: pos[n.id] } : n)));
    requestAnimationFrame(() => {
      void flow.fitView({ padding: 0.2, maxZoom: 1, duration: 200 });
      setTimeout(() => {
        viewport.current = flow.getViewport();
        saveLayout();
      }, 250);
    });
  }, [nodes, edges, flow, saveLayout]);

  const renameWorkflow = useCallback(async () => {
    try {
      await ok(
        api.PATCH('/workflows/{workflow_id}', { params: { path: { workflow_id: workflowId } }, body: { name: wfName } }),
      );
      onRenamed();
    } catch (e) {
      fail(e);
    }
  }, [workflowId, wfName, onRenamed, showError, fail]);

  const onConfigSaved = useCallback((n: NodeResponse) => {
    setConfigs((c) => ({ ...c, [n.node_id]: n }));
    setNodes((ns) => ns.map((x) => (x.id === n.node_id ? { ...x, data: { ...x.data, name: n.name } } : x)));
  }, []);

  const shown = useMemo(
    () =>
      nodes.map((n) =>
        n.data.onRun === runNode && n.data.onOpen === setOutputsOf && (n.data.notice ?? null) === (notices[n.id] ?? null)
          ? n
          : { ...n, data: { ...n.data, onRun: runNode, onOpen: setOutputsOf, notice: notices[n.id] ?? null } },
      ),
    [nodes, notices, runNode],
  );

  if (loadError) return <div className="banner error">{loadError}</div>;

  return (
    <div className="workspace">
      <Palette onAdd={(t) => void addNode(t)} />
      <div className="canvas-col">
        {gone && (
          <div className="banner error" role="alert" data-testid="workflow-gone">
            This workflow no longer exists: it was deleted elsewhere.{' '}
            <button onClick={() => go({ view: 'home' })}>Back to the workflows</button>
          </div>
        )}
        <div className="runbar">
          <input
            className="wf-name"
            aria-label="Workflow name"
            value={wfName}
            onChange={(e) => setWfName(e.target.value)}
            onBlur={() => wfName && wfName !== workflow?.name && void renameWorkflow()}
            onKeyDown={(e) => e.key === 'Enter' && (e.target as HTMLInputElement).blur()}
          />
          <button className="primary" disabled={running} onClick={() => void runWorkflow(true)}>
            Run
          </button>
          <button disabled={running} onClick={() => void runWorkflow(false)} title="One node after another">
            Run sequentially
          </button>
          {(running || run.status === 'running') && (
            <button className="stop" onClick={() => void cancelRun()} title="Stop every run of this workflow">
              Stop
            </button>
          )}
          <button onClick={() => void autoArrange()}>Auto layout</button>
          <span className={`badge status-${run.status}`} data-testid="workflow-status">
            {run.status}
          </span>
          {run.totalTime !== null && <span className="muted">{formatSeconds(run.totalTime)}</span>}
          <span className={`live ${streamOpen ? 'on' : ''}`} title="Live event stream">
            ● live
          </span>
        </div>
        <div className="canvas" ref={wrapper} onDragOver={(e) => { e.preventDefault(); e.dataTransfer.dropEffect = 'copy'; }} onDrop={onDrop}>
          <ReactFlow<VzNode, VzEdge>
            colorMode={theme}
            nodes={shown}
            edges={edges}
            nodeTypes={nodeTypes}
            edgeTypes={edgeTypes}
            onNodesChange={onNodesChange}
            onNodesDelete={(ns) => void removeNodes(ns.map((n) => n.id))}
            onEdgesChange={onEdgesChange}
            onEdgesDelete={(es) => void removeEdges(es)}
            onConnect={(c) => void onConnect(c)}
            isValidConnection={isValidConnection}
            onNodeDragStop={saveLayout}
            onMoveEnd={(_, vp) => {
              viewport.current = vp;
              if (loaded) saveLayout();
            }}
            onSelectionChange={({ nodes: sel }) => setSelected(sel.length === 1 ? sel[0].id : null)}
            onNodeDoubleClick={(_, n) => n.data.hasOutputs && setOutputsOf(n.id)}
            deleteKeyCode={['Delete', 'Backspace']}
            minZoom={0.05}
            onlyRenderVisibleElements
            proOptions={{ hideAttribution: true }}
          >
            <Background gap={20} />
            <Controls />
            {/* With the outputs open the canvas is short: the map would cover its nodes. */}
            {!outputsOf && <MiniMap pannable zoomable />}
            <ConnectionProbe validate={validate} />
            {loaded && nodes.length === 0 && (
              <Panel position="top-center" className="hint">
                Drag a node type from the left onto the canvas to begin.
              </Panel>
            )}
          </ReactFlow>
          {toast && (
            <div className={`toast ${toast.level}`} role="alert" data-testid="toast" onClick={() => setToast(null)}>
              {toast.text}
            </div>
          )}
        </div>
        {outputsOf && (
          <Suspense fallback={<div className="outputs muted">Loading…</div>}>
          <OutputsPanel
            workflowId={workflowId}
            nodeId={outputsOf}
            name={names[outputsOf] ?? outputsOf}
            onClose={() => setOutputsOf(null)}
          />
          </Suspense>
        )}
      </div>
      <aside className="side">
        {selected && configs[selected] ? (
          <Suspense fallback={<div className="muted">Loading form…</div>}>
          <Inspector
            key={selected}
            workflowId={workflowId}
            node={configs[selected]}
            info={registry[configs[selected].node_type]}
            run={run.nodes[selected]}
            onSaved={onConfigSaved}
            onRun={() => void runNode(selected)}
            onOpen={() => setOutputsOf(selected)}
            onRemove={() => void removeNodes([selected])}
          />
          </Suspense>
        ) : (
          <RunSummary run={run} summary={summary} names={names} />
        )}
      </aside>
    </div>
  );
}

/** While a connection is dragged over a port, asks the service whether it may be made. */
function ConnectionProbe({ validate }: { validate: (r: ConnectionRequest) => Promise<ConnectionValidationResponse> }) {
  const c = useConnection();
  const [state, setState] = useState<{ key: string; text: string; level: 'ok' | 'error' | 'pending' } | null>(null);
  let req: ConnectionRequest | null = null;
  if (c.inProgress && c.fromHandle && c.toHandle && c.toHandle.nodeId !== undefined) {
    const fromSource = c.fromHandle.type === 'source';
    const src = fromSource ? c.fromHandle : c.toHandle;
    const dst = fromSource ? c.toHandle : c.fromHandle;
    req = connectionRequest({ source: src.nodeId, sourceHandle: src.id, target: dst.nodeId, targetHandle: dst.id });
  }
  const key = req ? requestKey(req) : null;
  useEffect(() => {
    if (!req || !key) {
      setState(null);
      return;
    }
    let live = true;
    setState({ key, text: 'Checking…', level: 'pending' });
    validate(req)
      .then((v) => {
        if (!live) return;
        const refused = refusal(v);
        const notes = edgeNotes(v);
        setState({
          key,
          text: refused ?? (notes.length ? `✓ ${notes.join('; ')}` : '✓ Compatible'),
          level: refused ? 'error' : 'ok',
        });
      })
      .catch((e) => live && setState({ key, text: messageOf(e), level: 'error' }));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  if (!state || !c.inProgress) return null;
  return (
    <Panel position="top-center" className={`probe ${state.level}`} data-testid="connection-probe">
      {state.text}
    </Panel>
  );
}

/** The run's events, following the newest unless the reader scrolled up to read older ones. */
function EventLog({ log }: { log: RunState['log'] }) {
  const list = useRef<HTMLOListElement>(null);
  const following = useRef(true);
  useEffect(() => {
    const el = list.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [log]);
  return (
    <ol
      className="event-log"
      data-testid="event-log"
      ref={list}
      onScroll={(e) => {
        const el = e.currentTarget;
        following.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
      }}
    >
      {log.map((l, i) => (
        <li key={i} className={l.level}>
          <span className="muted">{l.timestamp.slice(11, 23)}</span> {l.text}
        </li>
      ))}
    </ol>
  );
}

function RunSummary({ run, summary, names }: { run: RunState; summary: ExecutionResponse | null; names: Record<string, string> }) {
  return (
    <div className="summary" data-testid="run-summary">
      <h2>Run</h2>
      <div>
        Status: <span className={`badge status-${run.status}`}>{run.status}</span>
        {run.totalTime !== null && <> · {formatSeconds(run.totalTime)}</>}
      </div>
      {run.error && <div className="error-text">{run.error}</div>}
      {summary && (
        <table className="small-table">
          <thead>
            <tr>
              <th>Node</th>
              <th>Status</th>
              <th>Time</th>
            </tr>
          </thead>
          <tbody>
            {Object.entries(summary.nodes ?? {}).map(([id, n]) => (
              <tr key={id}>
                <td>{names[id] ?? n.name}</td>
                <td>
                  <span className={`badge status-${n.status}`}>{n.status}</span>
                </td>
                <td>{n.execution_time != null ? formatSeconds(n.execution_time) : ''}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <h3>Events</h3>
      <EventLog log={run.log} />
      <p className="muted">Select a node to configure it. Delete removes the selection.</p>
    </div>
  );
}
