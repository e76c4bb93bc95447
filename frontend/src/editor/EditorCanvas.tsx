import { useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';
import {
  Background,
  ControlButton,
  Controls,
  MiniMap,
  Panel,
  ReactFlow,
  useReactFlow,
  type Connection,
  type Edge,
  type Node,
} from '@xyflow/react';
import { ClipboardPaste, Copy, CopyPlus, LayoutGrid, Map as MapIcon, Play, Plus, SquareArrowOutUpRight, Trash2, Unplug } from 'lucide-react';
import { connectionRequest, type XY } from '../lib/mapping';
import { ThemeContext } from '../lib/theme';
import { DRAG_TYPE } from '../components/Palette';
import { edgeTypes, nodeTypes, type VzEdge, type VzNode } from '../components/FlowParts';
import { useEditor, useEditorStore } from './store';
import { clipOf, storeClip, storedClip } from './clipboard';
import { ContextMenu, type MenuItem } from './ContextMenu';
import { QuickAdd } from './QuickAdd';
import { ConnectionProbe } from './ConnectionProbe';
import { useArrange } from './hooks';
import type { Config } from '../api/workflows';

type Menu = { x: number; y: number; items: MenuItem[] };
type Adding = { x: number; y: number; at: XY; edge?: VzEdge };

const isMac = typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform);
export const MOD = isMac ? '⌘' : 'Ctrl';

/** True when a key press belongs to a field being typed in, not to the canvas. */
function typing(e: KeyboardEvent): boolean {
  const t = e.target as HTMLElement | null;
  return !!t && (t.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName));
}

/** The graph: nodes, connections, and every way to edit them by mouse and keyboard. */
export function EditorCanvas({ onDropFiles }: { onDropFiles: (files: File[], at: XY, onNode: string | null) => void }) {
  const store = useEditorStore();
  const flow = useReactFlow<VzNode, VzEdge>();
  const theme = useContext(ThemeContext);
  const nodes = useEditor((s) => s.nodes);
  const edges = useEditor((s) => s.edges);
  const loaded = useEditor((s) => s.loaded);
  const outputsOf = useEditor((s) => s.outputsOf);
  const outputsOpen = outputsOf !== null;
  const showMap = useEditor((s) => s.panels.map);
  const togglePanel = useEditor((s) => s.togglePanel);
  const registry = useEditor((s) => s.registry);
  const a = store.getState();
  const [menu, setMenu] = useState<Menu | null>(null);
  const [adding, setAdding] = useState<Adding | null>(null);
  const pointer = useRef<{ x: number; y: number } | null>(null);
  const reconnected = useRef(false);

  const types = useMemo(() => Object.values(registry).sort((x, y) => x.name.localeCompare(y.name)), [registry]);

  /** Where new things go: under the pointer when it is on the canvas, else the middle of the view. */
  const here = useCallback((): { screen: { x: number; y: number }; at: XY } => {
    const box = document.querySelector('.canvas')?.getBoundingClientRect();
    const screen = pointer.current ?? (box ? { x: box.left + box.width / 2, y: box.top + box.height / 3 } : { x: 400, y: 300 });
    return { screen, at: flow.screenToFlowPosition(screen) };
  }, [flow]);

  const selectedNodes = () => store.getState().nodes.filter((n) => n.selected);

  const copy = useCallback(() => {
    const s = store.getState();
    const chosen = s.nodes.filter((n) => n.selected);
    const clip = clipOf(
      chosen.map((n) => ({ id: n.id, position: n.position, nodeType: n.data.nodeType, config: (s.configs[n.id]?.config ?? {}) as Config })),
      s.edges.map((e) => e.data!.connection),
    );
    if (clip) {
      storeClip(clip);
      s.showToast(clip.nodes.length > 1 ? `${clip.nodes.length} nodes copied` : 'Node copied', 'info');
    }
    return clip;
  }, [store]);

  const paste = useCallback(
    (at?: XY) => {
      const clip = storedClip();
      if (!clip) return store.getState().showToast('Nothing to paste: copy nodes first', 'info');
      void store.getState().paste(clip, at ?? here().at);
    },
    [store, here],
  );

  const duplicate = useCallback(() => {
    const chosen = selectedNodes();
    const clip = copy();
    if (!clip) return;
    const x0 = Math.min(...chosen.map((n) => n.position.x));
    const y0 = Math.min(...chosen.map((n) => n.position.y));
    void store.getState().paste(clip, { x: x0 + 40, y: y0 + 40 });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store, copy]);

  const selectAll = useCallback(() => {
    store.setState((s) => ({ nodes: s.nodes.map((n) => ({ ...n, selected: true })) }));
  }, [store]);

  const removeSelection = useCallback(() => {
    const s = store.getState();
    void s.remove(
      s.nodes.filter((n) => n.selected).map((n) => n.id),
      s.edges.filter((e) => e.selected),
    );
  }, [store]);

  const arrange = useArrange();

  const openQuickAdd = useCallback(() => {
    const { screen, at } = here();
    setMenu(null);
    setAdding({ x: screen.x, y: screen.y, at });
  }, [here]);

  // The outputs panel shortens the canvas: the node whose outputs it shows is
  // brought into view if it went out of it, at the same zoom.
  useEffect(() => {
    if (!outputsOf) return;
    const t = setTimeout(() => {
      const n = flow.getInternalNode(outputsOf);
      const box = document.querySelector('.canvas')?.getBoundingClientRect();
      if (!n || !box) return;
      const w = n.measured.width ?? 240;
      const h = n.measured.height ?? 140;
      const { x, y } = n.internals.positionAbsolute;
      const tl = flow.flowToScreenPosition({ x, y });
      const br = flow.flowToScreenPosition({ x: x + w, y: y + h });
      if (tl.x >= box.left && tl.y >= box.top && br.x <= box.right && br.y <= box.bottom) return;
      void flow.setCenter(x + w / 2, y + h / 2, { zoom: flow.getZoom(), duration: 200 });
    }, 50);
    return () => clearTimeout(t);
  }, [outputsOf, flow]);

  // Keys of the canvas; fields being typed in keep theirs.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (typing(e) || document.querySelector('.quick-add, .context-menu, dialog[open]')) return;
      const mod = e.ctrlKey || e.metaKey;
      const k = e.key.toLowerCase();
      const s = store.getState();
      if (mod && k === 'z' && !e.shiftKey) void s.undo();
      else if (mod && ((k === 'z' && e.shiftKey) || k === 'y')) void s.redo();
      else if (mod && k === 'c') copy();
      else if (mod && k === 'v') paste();
      else if (mod && k === 'd') duplicate();
      else if (mod && k === 'a') selectAll();
      else if (!mod && e.shiftKey && k === 'a') openQuickAdd();
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [store, copy, paste, duplicate, selectAll, openQuickAdd]);

  const paneMenu = (e: React.MouseEvent | MouseEvent) => {
    e.preventDefault();
    const at = flow.screenToFlowPosition({ x: e.clientX, y: e.clientY });
    setMenu({
      x: e.clientX,
      y: e.clientY,
      items: [
        { label: 'Add node…', icon: <Plus size={14} />, keys: 'Shift+A', onSelect: () => setAdding({ x: e.clientX, y: e.clientY, at }) },
        { label: 'Paste', icon: <ClipboardPaste size={14} />, keys: `${MOD}+V`, disabled: !storedClip(), onSelect: () => paste(at) },
        { label: 'Select all', keys: `${MOD}+A`, onSelect: selectAll },
        { label: 'Auto layout', icon: <LayoutGrid size={14} />, onSelect: () => void arrange() },
      ],
    });
  };

  const nodeMenu = (e: React.MouseEvent, node: Node) => {
    e.preventDefault();
    // The menu acts on the node under the pointer, with the selection when it is part of it.
    if (!node.selected) store.setState((s) => ({ nodes: s.nodes.map((n) => ({ ...n, selected: n.id === node.id })) }));
    const many = selectedNodes().length > 1 && node.selected;
    const hasOutputs = (node as VzNode).data.hasOutputs;
    setMenu({
      x: e.clientX,
      y: e.clientY,
      items: [
        { label: 'Run node', icon: <Play size={14} />, onSelect: () => void a.runNode(node.id) },
        { label: 'Open outputs', icon: <SquareArrowOutUpRight size={14} />, disabled: !hasOutputs, onSelect: () => a.openOutputs(node.id) },
        { label: many ? 'Copy nodes' : 'Copy', icon: <Copy size={14} />, keys: `${MOD}+C`, onSelect: () => void copy() },
        { label: 'Duplicate', icon: <CopyPlus size={14} />, keys: `${MOD}+D`, onSelect: duplicate },
        { label: many ? 'Remove nodes' : 'Remove', icon: <Trash2 size={14} />, keys: 'Del', danger: true, onSelect: removeSelection },
      ],
    });
  };

  const edgeMenu = (e: React.MouseEvent, edge: Edge) => {
    e.preventDefault();
    const at = flow.screenToFlowPosition({ x: e.clientX, y: e.clientY });
    setMenu({
      x: e.clientX,
      y: e.clientY,
      items: [
        { label: 'Insert node…', icon: <Plus size={14} />, onSelect: () => setAdding({ x: e.clientX, y: e.clientY, at, edge: edge as VzEdge }) },
        { label: 'Remove connection', icon: <Unplug size={14} />, keys: 'Del', danger: true, onSelect: () => void a.disconnect([edge as VzEdge]) },
      ],
    });
  };

  /** The connection drawn under a screen point, if any. */
  const edgeAt = (x: number, y: number): VzEdge | undefined => {
    for (const el of document.elementsFromPoint(x, y)) {
      const g = el.closest('.react-flow__edge');
      const id = g?.getAttribute('data-id');
      if (id) return store.getState().edges.find((e) => e.id === id);
    }
    return undefined;
  };

  const onDrop = (e: React.DragEvent) => {
    const at = flow.screenToFlowPosition({ x: e.clientX, y: e.clientY });
    const files = [...e.dataTransfer.files];
    if (files.length) {
      e.preventDefault();
      const onNode = (e.target as HTMLElement).closest('.react-flow__node')?.getAttribute('data-id') ?? null;
      onDropFiles(files, at, onNode);
      return;
    }
    const t = e.dataTransfer.getData(DRAG_TYPE);
    if (!t) return;
    e.preventDefault();
    const edge = edgeAt(e.clientX, e.clientY);
    if (edge) void a.insertOnEdge(edge, t, at);
    else void a.addNode(t, at);
  };

  return (
    <div
      className="canvas"
      onDragOver={(e) => {
        e.preventDefault();
        e.dataTransfer.dropEffect = 'copy';
      }}
      onDrop={onDrop}
      onMouseMove={(e) => (pointer.current = { x: e.clientX, y: e.clientY })}
      onMouseLeave={() => (pointer.current = null)}
      onDoubleClick={(e) => {
        if ((e.target as HTMLElement).classList.contains('react-flow__pane'))
          setAdding({ x: e.clientX, y: e.clientY, at: flow.screenToFlowPosition({ x: e.clientX, y: e.clientY }) });
      }}
    >
      <ReactFlow<VzNode, VzEdge>
        colorMode={theme}
        nodes={nodes}
        edges={edges}
        nodeTypes={nodeTypes}
        edgeTypes={edgeTypes}
        onNodesChange={a.onNodesChange}
        onEdgesChange={a.onEdgesChange}
        // One removal, one undo step: the nodes with their connections and
        // the connections chosen alone.
        onBeforeDelete={async ({ nodes: ns, edges: es }) => {
          void a.remove(
            ns.map((n) => n.id),
            es,
          );
          return false;
        }}
        onConnect={(c: Connection) => {
          const req = connectionRequest(c);
          if (req) void a.connect(req);
        }}
        isValidConnection={(c) => {
          const req = connectionRequest(c);
          if (!req) return false;
          const v = store.getState().validations[`${req.source_node_id}:${req.source_output_key}->${req.target_node_id}:${req.target_input_key}`];
          return !v || v.is_valid;
        }}
        edgesReconnectable
        onReconnectStart={() => (reconnected.current = false)}
        onReconnect={(old, c) => {
          reconnected.current = true;
          const req = connectionRequest(c);
          if (req) void a.reconnect(old, req);
        }}
        // An end dragged off its port and let go elsewhere removes the connection.
        onReconnectEnd={(_, edge) => {
          if (!reconnected.current) void a.disconnect([edge]);
          reconnected.current = false;
        }}
        onNodeDragStart={(_, __, ns) => a.dragStart(ns.map((n) => n.id))}
        onNodeDragStop={() => a.dragStop()}
        onMoveEnd={(_, vp) => a.setViewport(vp)}
        onSelectionChange={({ nodes: sel }) => a.select(sel.length === 1 ? sel[0].id : null)}
        onNodeDoubleClick={(_, n) => n.data.hasOutputs && a.openOutputs(n.id)}
        onPaneContextMenu={paneMenu}
        onNodeContextMenu={nodeMenu}
        onEdgeContextMenu={edgeMenu}
        onPaneClick={() => setMenu(null)}
        deleteKeyCode={['Delete', 'Backspace']}
        selectionKeyCode="Shift"
        multiSelectionKeyCode={isMac ? 'Meta' : 'Control'}
        zoomOnDoubleClick={false}
        minZoom={0.05}
        onlyRenderVisibleElements
        proOptions={{ hideAttribution: true }}
      >
        <Background gap={20} />
        <Controls>
          <ControlButton
            onClick={() => togglePanel('map')}
            title={showMap ? 'Hide the map' : 'Show the map'}
            aria-label={showMap ? 'Hide the map' : 'Show the map'}
            aria-pressed={showMap}
          >
            <MapIcon size={14} aria-hidden="true" />
          </ControlButton>
        </Controls>
        {/* With the outputs open the canvas is short: the map would cover its nodes. */}
        {showMap && !outputsOpen && <MiniMap pannable zoomable />}
        <ConnectionProbe />
        {loaded && nodes.length === 0 && (
          <Panel position="top-center" className="hint">
            Drag a node type from the left, double-click the canvas, or press Shift+A to add a node. Drop a CSV file here to load it.
          </Panel>
        )}
      </ReactFlow>
      {menu && <ContextMenu {...menu} onClose={() => setMenu(null)} />}
      {adding && (
        <QuickAdd
          x={adding.x}
          y={adding.y}
          types={
            adding.edge
              ? types.filter((t) => Object.keys(t.input_schema ?? {}).length && Object.keys(t.output_schema ?? {}).length)
              : types
          }
          title={adding.edge ? 'Insert a node on this connection' : undefined}
          onClose={() => setAdding(null)}
          onPick={(t) => (adding.edge ? void a.insertOnEdge(adding.edge, t, adding.at) : void a.addNode(t, adding.at))}
        />
      )}
    </div>
  );
}
