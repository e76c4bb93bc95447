// The editor's links to the outside: loading the graph and its stored picture,
// and the live event stream.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useReactFlow } from '@xyflow/react';
import { apiBase, messageOf } from '../api/client';
import { registry as loadRegistry } from '../api/registry';
import { uiStore, workflowsApi } from '../api/workflows';
import { EVENT_TYPES, parseEvent, RESET_EVENT } from '../lib/events';
import { layoutKey, parseLayout, toFlowEdge, toFlowNode, unplaced } from '../lib/mapping';
import { autoLayout } from '../lib/layout';
import type { VzEdge, VzNode } from '../components/FlowParts';
import { useEditorStore, type EditorStore } from './store';

/** Reads the workflow, its node types and its stored picture; null until done, or the failure's text. */
export function useLoadWorkflow(store: EditorStore): string | null {
  const flow = useReactFlow<VzNode, VzEdge>();
  const [error, setError] = useState<string | null>(null);
  const flowRef = useRef(flow);
  flowRef.current = flow;
  useEffect(() => {
    let live = true;
    const workflowId = store.getState().workflowId;
    (async () => {
      const askedAt = store.getState().run.seen;
      const [reg, list, conns, stored, status] = await Promise.all([
        loadRegistry(),
        workflowsApi.nodes(workflowId),
        workflowsApi.connections(workflowId),
        uiStore.read(layoutKey(workflowId)),
        workflowsApi.status(workflowId),
      ]);
      // The run state at once: a layout computed below can take a moment,
      // during which a run may start and its events arrive.
      if (!live) return;
      store.getState().setSummary(status, askedAt);
      const layout = parseLayout(stored);
      const nodes = list.map((n, i) =>
        toFlowNode(n, reg[n.node_type], layout.positions[n.node_id] ?? { x: 80 + 280 * i, y: 120 }),
      ) as VzNode[];
      const edges = conns.map((c) => toFlowEdge(c)) as VzEdge[];
      const missing = unplaced(list.map((n) => n.node_id), layout);
      if (missing.length && nodes.length) {
        const pos = await autoLayout({ nodes: nodes.map((n) => ({ id: n.id, width: 240, height: 140 })), edges });
        for (const n of nodes) if (missing.includes(n.id) && pos[n.id]) n.position = pos[n.id];
      }
      if (!live) return;
      store.getState().loaded_(nodes, edges, list, reg);
      requestAnimationFrame(() => {
        const flow = flowRef.current;
        // An empty workflow starts at the origin: a fit asked for before any
        // node exists would run when the first one is dropped and move it.
        if (layout.viewport) void flow.setViewport(layout.viewport);
        else if (nodes.length) void flow.fitView({ padding: 0.2, maxZoom: 1 });
        else void flow.setViewport({ x: 0, y: 0, zoom: 1 });
        store.setState({ viewport: layout.viewport ?? flow.getViewport() });
        (window as unknown as { __vzReady?: number }).__vzReady = performance.now();
      });
    })().catch((e) => live && setError(messageOf(e)));
    return () => {
      live = false;
    };
  }, [store]);
  return error;
}

/**
 * The workflow's live events. Resumable: after a dropped connection the
 * browser reconnects with the last event id and the service sends what was
 * missed, or a reset when it no longer holds it, after which the state is
 * read afresh. Answers whether the stream is down for longer than a blink,
 * and a way to try again at once.
 */
export function useEventStream(store: EditorStore): { lost: boolean; retry: () => void } {
  const [attempt, setAttempt] = useState(0);
  const [lost, setLost] = useState(false);
  useEffect(() => {
    const s = store.getState();
    const workflowId = s.workflowId;
    const es = new EventSource(`${apiBase}/workflows/${encodeURIComponent(workflowId)}/events?resumable=true`);
    let lostTimer: ReturnType<typeof setTimeout> | null = null;
    const refresh = () => {
      const askedAt = store.getState().run.seen;
      void workflowsApi.status(workflowId).then(
        (st) => store.getState().setSummary(st, askedAt),
        () => undefined,
      );
    };
    es.onopen = () => {
      if (lostTimer) clearTimeout(lostTimer);
      lostTimer = null;
      setLost((was) => {
        // Back after a gap: what happened meanwhile is read afresh.
        if (was) refresh();
        return false;
      });
      store.getState().setStreamOpen(true);
    };
    es.onerror = () => {
      store.getState().setStreamOpen(es.readyState === EventSource.OPEN);
      // The browser retries by itself; a closed stream it gave up on, or a
      // retry that takes longer than a moment, is said in a banner.
      if (es.readyState === EventSource.CLOSED) setLost(true);
      else if (!lostTimer) lostTimer = setTimeout(() => setLost(es.readyState !== EventSource.OPEN), 3000);
    };
    es.addEventListener(RESET_EVENT, refresh);
    const handlers = EVENT_TYPES.map((t) => {
      const h = (m: MessageEvent) => {
        const ev = parseEvent(t, m.data);
        if (ev) store.getState().event(ev);
      };
      es.addEventListener(t, h);
      return [t, h] as const;
    });
    return () => {
      if (lostTimer) clearTimeout(lostTimer);
      for (const [t, h] of handlers) es.removeEventListener(t, h);
      es.removeEventListener(RESET_EVENT, refresh);
      es.close();
    };
  }, [store, attempt]);
  const retry = useCallback(() => setAttempt((n) => n + 1), []);
  return { lost, retry };
}

/** Lays the graph out along its connections, as one undo step, and fits it in view. */
export function useArrange(): () => Promise<void> {
  const store = useEditorStore();
  const flow = useReactFlow<VzNode, VzEdge>();
  return useCallback(async () => {
    const s = store.getState();
    const pos = await autoLayout({
      nodes: s.nodes.map((n) => ({ id: n.id, width: n.measured?.width ?? 240, height: n.measured?.height ?? 140 })),
      edges: s.edges,
    });
    store.getState().arrange(pos);
    requestAnimationFrame(() => void flow.fitView({ padding: 0.2, maxZoom: 1, duration: 200 }));
  }, [store, flow]);
}
