import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { apiBase, messageOf } from '../api/client';
import { getNodeOutputs, type WindowedEntry } from '../api/outputs';
import { isDatasetDict } from '../lib/dataset';
import { isFigure } from '../lib/figure';
import { isSurrogateValue } from '../lib/surrogate';
import { DatasetView } from './DatasetView';
import { PlotView } from './PlotView';
import { ErrorBoundary } from './ErrorBoundary';
import { Metadata } from './Metadata';
import { SurrogateCard } from './SurrogateCard';
import { Download, Maximize2, Minimize2, X } from 'lucide-react';

const HEIGHT_KEY = 'vz.outputs.height';
/** Rows of a dataset read with its output; larger datasets are paged. */
const FIRST_ROWS = 2000;
const MIN_HEIGHT = 160;
/** What the canvas keeps at least while the panel is dragged taller. */
const CANVAS_KEEP = 120;

function storedHeight(): number | null {
  const v = Number(localStorage.getItem(HEIGHT_KEY));
  return Number.isFinite(v) && v >= MIN_HEIGHT ? v : null;
}

/**
 * A node's outputs: datasets as tables, figures as plots, a trained surrogate
 * as its card, anything else as JSON. The panel is resized by its top edge
 * (the height is kept for the next time) and can cover the whole canvas.
 */
export function OutputsPanel({ workflowId, nodeId, name, onClose }: { workflowId: string; nodeId: string; name: string; onClose: () => void }) {
  const [outputs, setOutputs] = useState<Record<string, WindowedEntry> | null>(null);
  const [tab, setTab] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [height, setHeight] = useState<number | null>(storedHeight);
  const [maximised, setMaximised] = useState(false);
  const panel = useRef<HTMLElement>(null);

  useEffect(() => {
    let live = true;
    setOutputs(null);
    setError(null);
    // A dataset comes with its first rows only; the table asks for the rest as it scrolls.
    getNodeOutputs(workflowId, nodeId, { limit: FIRST_ROWS })
      .then((all) => {
        if (!live) return;
        setOutputs(all);
        setTab((t) => (t && t in all ? t : (Object.keys(all)[0] ?? null)));
      })
      .catch((e) => live && setError(messageOf(e)));
    return () => {
      live = false;
    };
  }, [workflowId, nodeId]);

  const clamp = useCallback((h: number) => {
    const room = panel.current?.parentElement?.clientHeight ?? window.innerHeight;
    return Math.round(Math.max(MIN_HEIGHT, Math.min(h, room - CANVAS_KEEP)));
  }, []);
  const keep = useCallback((h: number) => {
    setHeight(h);
    localStorage.setItem(HEIGHT_KEY, String(h));
  }, []);

  const drag = useRef<{ y: number; h: number } | null>(null);
  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (maximised || e.button !== 0) return;
    e.preventDefault();
    e.currentTarget.setPointerCapture(e.pointerId);
    drag.current = { y: e.clientY, h: panel.current!.getBoundingClientRect().height };
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    if (drag.current) setHeight(clamp(drag.current.h - (e.clientY - drag.current.y)));
  };
  const onPointerUp = (e: PointerEvent<HTMLDivElement>) => {
    if (!drag.current) return;
    drag.current = null;
    e.currentTarget.releasePointerCapture(e.pointerId);
    keep(clamp(panel.current!.getBoundingClientRect().height));
  };
  const onHandleKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const step = e.shiftKey ? 100 : 20;
    const now = panel.current!.getBoundingClientRect().height;
    if (e.key === 'ArrowUp') keep(clamp(now + step));
    else if (e.key === 'ArrowDown') keep(clamp(now - step));
    else return;
    e.preventDefault();
  };

  const entry = outputs && tab ? outputs[tab] : null;
  return (
    <section
      ref={panel}
      className={`outputs ${maximised ? 'maximised' : ''}`}
      style={!maximised && height ? { height } : undefined}
      data-testid="outputs-panel"
      aria-label="Outputs"
      onKeyDown={(e) => {
        if (e.key === 'Escape' && maximised && !e.defaultPrevented) setMaximised(false);
      }}
    >
      {!maximised && (
        <div
          className="outputs-resize"
          role="separator"
          aria-orientation="horizontal"
          aria-label="Resize outputs"
          title="Drag to resize (arrow keys too)"
          tabIndex={0}
          data-testid="outputs-resize"
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={onPointerUp}
          onPointerCancel={onPointerUp}
          onKeyDown={onHandleKey}
        />
      )}
      <div className="outputs-head">
        <strong>Outputs of {name}</strong>
        {outputs &&
          Object.keys(outputs).map((k) => (
            <button key={k} className={`tab ${k === tab ? 'active' : ''}`} onClick={() => setTab(k)}>
              {k}
            </button>
          ))}
        <span className="spacer" />
        <button
          className="icon"
          aria-label={maximised ? 'Restore outputs' : 'Maximise outputs'}
          title={maximised ? 'Restore (Esc)' : 'Maximise over the canvas'}
          aria-pressed={maximised}
          onClick={() => setMaximised((m) => !m)}
        >
          {maximised ? <Minimize2 size={14} aria-hidden="true" /> : <Maximize2 size={14} aria-hidden="true" />}
        </button>
        <button className="icon" aria-label="Close outputs" title="Close" onClick={onClose}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
      <div className="outputs-body">
        {error && <div className="banner error" role="alert">{error}</div>}
        {!outputs && !error && <div className="muted">Loading…</div>}
        {outputs && Object.keys(outputs).length === 0 && <div className="muted">This node has no outputs yet: run it first.</div>}
        {entry && (
          <ErrorBoundary key={`${nodeId}:${tab}`} what="output">
            <OutputView entry={entry} outputKey={tab!} workflowId={workflowId} nodeId={nodeId} />
          </ErrorBoundary>
        )}
      </div>
    </section>
  );
}

function OutputView({ entry, outputKey, workflowId, nodeId }: { entry: WindowedEntry; outputKey: string; workflowId: string; nodeId: string }) {
  const meta = entry.metadata && Object.keys(entry.metadata).length ? entry.metadata : null;
  if (!entry.has_data) return <div className="muted">This output holds no value.</div>;
  if (isDatasetDict(entry.data))
    return <DatasetView dataset={entry.data} metadata={meta} window={entry.window} source={{ workflowId, nodeId, outputKey }} />;
  if (isSurrogateValue(entry.data)) return <SurrogateCard workflowId={workflowId} nodeId={nodeId} />;
  if (isExportRecord(entry.data)) return <ExportedFile file={entry.data} workflowId={workflowId} nodeId={nodeId} />;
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

interface ExportRecord {
  path: string;
  rows: number;
  bytes: number;
}

function isExportRecord(v: unknown): v is ExportRecord {
  const r = v as Partial<ExportRecord> | null;
  return !!r && typeof r === 'object' && typeof r.path === 'string' && typeof r.rows === 'number' && typeof r.bytes === 'number';
}

/** A file a dataset_export node wrote, with a way to save it from the browser. */
function ExportedFile({ file, workflowId, nodeId }: { file: ExportRecord; workflowId: string; nodeId: string }) {
  const href = `${apiBase}/workflows/${encodeURIComponent(workflowId)}/dataset_export/${encodeURIComponent(nodeId)}/download`;
  return (
    <div className="exported" data-testid="exported-file">
      <p>
        Written to <code>{file.path}</code> in the data directory: {file.rows.toLocaleString('en')} rows,{' '}
        {file.bytes.toLocaleString('en')} bytes.
      </p>
      <a className="button" href={href} download>
        <Download size={14} aria-hidden="true" /> Download the file
      </a>
    </div>
  );
}
