import { lazy, Suspense, useMemo } from 'react';
import { ReactFlowProvider } from '@xyflow/react';
import type { WorkflowResponse } from '../api/client';
import { go } from '../lib/route';
import type { XY } from '../lib/mapping';
import { createEditorStore, EditorContext, useEditor, useEditorStore } from '../editor/store';
import { useEventStream, useLoadWorkflow } from '../editor/hooks';
import { EditorCanvas } from '../editor/EditorCanvas';
import { RunBar } from '../editor/RunBar';
import { RunSummary } from '../editor/RunSummary';
import { useUploads, UploadProgress } from '../editor/uploads';
import { Palette } from './Palette';

// The form generator and the table and plot views load when first opened.
const Inspector = lazy(() => import('./Inspector').then((m) => ({ default: m.Inspector })));
const OutputsPanel = lazy(() => import('./OutputsPanel').then((m) => ({ default: m.OutputsPanel })));

interface Props {
  workflowId: string;
  workflow: WorkflowResponse | undefined;
  onRenamed: () => void;
}

export function WorkflowView({ workflowId, workflow, onRenamed }: Props) {
  // One store per open workflow: the view is keyed by the workflow's id.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const store = useMemo(() => createEditorStore(workflowId, onRenamed), [workflowId]);
  return (
    <EditorContext.Provider value={store}>
      <ReactFlowProvider>
        <Editor workflow={workflow} />
      </ReactFlowProvider>
    </EditorContext.Provider>
  );
}

function Editor({ workflow }: { workflow: WorkflowResponse | undefined }) {
  const store = useEditorStore();
  const loadError = useLoadWorkflow(store);
  const { lost, retry } = useEventStream(store);
  const gone = useEditor((s) => s.gone);
  const toast = useEditor((s) => s.toast);
  const outputsOf = useEditor((s) => s.outputsOf);
  const names = useEditor((s) => s.nodes);
  const uploads = useUploads();
  const panels = useEditor((s) => s.panels);

  if (loadError) return <div className="banner error">{loadError}</div>;
  const a = store.getState();
  // Near the view's top left corner, below the nodes already there, so that
  // nodes added one after another do not land on each other.
  const placeAt = (): XY => {
    const s = store.getState();
    const vp = s.viewport ?? { x: 0, y: 0, zoom: 1 };
    let at = { x: (-vp.x + 200) / vp.zoom, y: (-vp.y + 150) / vp.zoom };
    const covered = (p: XY) => s.nodes.some((n) => Math.abs(n.position.x - p.x) < 240 && Math.abs(n.position.y - p.y) < 120);
    for (let i = 0; i < 12 && covered(at); i++) at = { x: at.x, y: at.y + 130 };
    return at;
  };
  const outputsName = names.find((n) => n.id === outputsOf)?.data.name ?? outputsOf ?? '';

  return (
    <div className="workspace">
      {panels.palette && <Palette onAdd={(t) => void a.addNode(t, placeAt())} />}
      <div className="canvas-col">
        {gone && (
          <div className="banner error" role="alert" data-testid="workflow-gone">
            This workflow no longer exists: it was deleted elsewhere.{' '}
            <button onClick={() => go({ view: 'home' })}>Back to the workflows</button>
          </div>
        )}
        {lost && !gone && (
          <div className="banner warn" role="alert" data-testid="connection-lost">
            The connection to the service was lost: live states are not arriving. Retrying…{' '}
            <button onClick={retry}>Retry now</button>
          </div>
        )}
        <RunBar workflow={workflow} />
        <EditorCanvas onDropFiles={(files, at, onNode) => uploads.drop(files, at, onNode)} />
        <UploadProgress uploads={uploads.list} />
        {toast && (
          <div className={`toast ${toast.level}`} role="alert" data-testid="toast" onClick={() => store.setState({ toast: null })}>
            {toast.text}
          </div>
        )}
        {outputsOf && (
          <Suspense fallback={<div className="outputs muted">Loading…</div>}>
            <OutputsPanel
              workflowId={store.getState().workflowId}
              nodeId={outputsOf}
              name={outputsName}
              onClose={() => a.openOutputs(null)}
            />
          </Suspense>
        )}
      </div>
      {panels.side && (
        <aside className="side">
          <Side uploads={uploads} />
        </aside>
      )}
    </div>
  );
}

function Side({ uploads }: { uploads: ReturnType<typeof useUploads> }) {
  const selected = useEditor((s) => s.selected);
  const config = useEditor((s) => (s.selected ? s.configs[s.selected] : undefined));
  if (!selected || !config)
    return <RunSummary />;
  return (
    <Suspense fallback={<div className="muted">Loading form…</div>}>
      <Inspector key={selected} node={config} onPickFile={(f) => uploads.toNode(f, selected)} />
    </Suspense>
  );
}
