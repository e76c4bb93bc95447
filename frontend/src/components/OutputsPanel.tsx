import { useEffect, useState } from 'react';
import { api, ok, messageOf, type OutputEntry, type PlotlyFigure } from '../api/client';
import { isDatasetDict } from '../lib/dataset';
import { DatasetView } from './DatasetView';
import { PlotView } from './PlotView';
import { ErrorBoundary } from './ErrorBoundary';

export function isFigure(v: unknown): v is PlotlyFigure {
  return !!v && typeof v === 'object' && Array.isArray((v as PlotlyFigure).data) && typeof (v as PlotlyFigure).layout === 'object';
}

/** A node's outputs: datasets as tables, figures as plots, anything else as JSON. */
export function OutputsPanel({ workflowId, nodeId, name, onClose }: { workflowId: string; nodeId: string; name: string; onClose: () => void }) {
  const [outputs, setOutputs] = useState<Record<string, OutputEntry> | null>(null);
  const [tab, setTab] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setOutputs(null);
    setError(null);
    ok(api.GET('/workflows/{workflow_id}/nodes/{node_id}/outputs', { params: { path: { workflow_id: workflowId, node_id: nodeId } } }))
      .then((r) => {
        if (!live) return;
        const all = 'outputs' in r ? r.outputs : { [r.output_key]: r as OutputEntry };
        setOutputs(all);
        setTab((t) => (t && t in all ? t : (Object.keys(all)[0] ?? null)));
      })
      .catch((e) => live && setError(messageOf(e)));
    return () => {
      live = false;
    };
  }, [workflowId, nodeId]);

  const entry = outputs && tab ? outputs[tab] : null;
  return (
    <section className="outputs" data-testid="outputs-panel" aria-label="Outputs">
      <div className="outputs-head">
        <strong>Outputs of {name}</strong>
        {outputs &&
          Object.keys(outputs).map((k) => (
            <button key={k} className={`tab ${k === tab ? 'active' : ''}`} onClick={() => setTab(k)}>
              {k}
            </button>
          ))}
        <span className="spacer" />
        <button className="icon" aria-label="Close outputs" onClick={onClose}>
          ✕
        </button>
      </div>
      <div className="outputs-body">
        {error && <div className="banner error" role="alert">{error}</div>}
        {!outputs && !error && <div className="muted">Loading…</div>}
        {entry && (
          <ErrorBoundary key={`${nodeId}:${tab}`} what="output">
            <OutputView entry={entry} />
          </ErrorBoundary>
        )}
      </div>
    </section>
  );
}

function OutputView({ entry }: { entry: OutputEntry }) {
  const meta = entry.metadata && Object.keys(entry.metadata).length ? entry.metadata : null;
  if (!entry.has_data) return <div className="muted">This output holds no value.</div>;
  if (isDatasetDict(entry.data)) return <DatasetView dataset={entry.data} metadata={meta} />;
  if (isFigure(entry.data))
    return (
      <div className="output-split">
        <PlotView figure={entry.data} />
        {meta && <Metadata metadata={meta} />}
      </div>
    );
  return (
    <div className="output-split">
      <pre className="json">{JSON.stringify(entry.data, null, 2)}</pre>
      {meta && <Metadata metadata={meta} />}
    </div>
  );
}

export function Metadata({ metadata }: { metadata: Record<string, unknown> }) {
  return (
    <details className="metadata" open>
      <summary>Metadata</summary>
      <pre className="json">{JSON.stringify(metadata, null, 2)}</pre>
    </details>
  );
}
