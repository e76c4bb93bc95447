import { useEffect, useState } from 'react';
import { CircleStop, LayoutGrid, PanelLeft, PanelRight, Play, Redo2, Undo2 } from 'lucide-react';
import type { WorkflowResponse } from '../api/client';
import { formatSeconds } from '../lib/events';
import { useEditor } from './store';
import { useArrange } from './hooks';
import { MOD } from './EditorCanvas';

/** The workflow's name, its runs, undo and redo, and its live state. */
export function RunBar({ workflow }: { workflow: WorkflowResponse | undefined }) {
  const running = useEditor((s) => s.running);
  const status = useEditor((s) => s.run.status);
  // After a concurrent run failed, branches that did not depend on the
  // failure go on working: they can still be stopped.
  const nodeAtWork = useEditor((s) => Object.values(s.run.nodes).some((n) => n.status === 'running'));
  const totalTime = useEditor((s) => s.run.totalTime);
  const streamOpen = useEditor((s) => s.streamOpen);
  const past = useEditor((s) => s.history.past);
  const future = useEditor((s) => s.history.future);
  const runWorkflow = useEditor((s) => s.runWorkflow);
  const cancelRun = useEditor((s) => s.cancelRun);
  const undo = useEditor((s) => s.undo);
  const redo = useEditor((s) => s.redo);
  const renameWorkflow = useEditor((s) => s.renameWorkflow);
  const arrange = useArrange();
  const panels = useEditor((s) => s.panels);
  const togglePanel = useEditor((s) => s.togglePanel);
  const [name, setName] = useState(workflow?.name ?? '');
  useEffect(() => setName(workflow?.name ?? ''), [workflow?.name]);
  const lastStep = past[past.length - 1];

  return (
    <div className="runbar">
      <button
        className={`icon ${panels.palette ? 'active' : ''}`}
        aria-label="Node types"
        aria-pressed={panels.palette}
        title={panels.palette ? 'Hide the node types' : 'Show the node types'}
        onClick={() => togglePanel('palette')}
      >
        <PanelLeft size={16} aria-hidden="true" />
      </button>
      <input
        className="wf-name"
        aria-label="Workflow name"
        value={name}
        onChange={(e) => setName(e.target.value)}
        onBlur={() => {
          if (name.trim() && workflow && name !== workflow.name) void renameWorkflow(name, workflow.name);
          else setName(workflow?.name ?? '');
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') (e.target as HTMLInputElement).blur();
          if (e.key === 'Escape') {
            setName(workflow?.name ?? '');
            (e.target as HTMLInputElement).blur();
          }
        }}
      />
      <button className="primary" disabled={running} onClick={() => void runWorkflow(true)}>
        <Play size={14} aria-hidden="true" /> Run
      </button>
      <button disabled={running} onClick={() => void runWorkflow(false)} title="One node after another">
        Run sequentially
      </button>
      {(running || status === 'running' || nodeAtWork) && (
        <button className="stop" onClick={() => void cancelRun()} title="Stop every run of this workflow">
          <CircleStop size={14} aria-hidden="true" /> Stop
        </button>
      )}
      <span className="bar-group" role="group" aria-label="History">
        <button
          className="icon"
          aria-label="Undo"
          disabled={!past.length}
          title={lastStep ? `Undo ${lastStep.label.toLowerCase()} (${MOD}+Z)` : 'Nothing to undo'}
          onClick={() => void undo()}
        >
          <Undo2 size={16} aria-hidden="true" />
        </button>
        <button
          className="icon"
          aria-label="Redo"
          disabled={!future.length}
          title={future[0] ? `Redo ${future[0].label.toLowerCase()} (${MOD}+Shift+Z)` : 'Nothing to redo'}
          onClick={() => void redo()}
        >
          <Redo2 size={16} aria-hidden="true" />
        </button>
      </span>
      <button onClick={() => void arrange()} title="Lay the nodes out along their connections">
        <LayoutGrid size={14} aria-hidden="true" /> Auto layout
      </button>
      <span className={`badge status-${status}`} data-testid="workflow-status">
        {status}
      </span>
      {totalTime !== null && <span className="muted">{formatSeconds(totalTime)}</span>}
      <span className={`live ${streamOpen ? 'on' : ''}`} title={streamOpen ? 'Live events are arriving' : 'Not connected to live events'}>
        ● live
      </span>
      <span className="spacer" />
      <button
        className={`icon ${panels.side ? 'active' : ''}`}
        aria-label="Inspector"
        aria-pressed={panels.side}
        title={panels.side ? 'Hide the inspector' : 'Show the inspector'}
        onClick={() => togglePanel('side')}
      >
        <PanelRight size={16} aria-hidden="true" />
      </button>
    </div>
  );
}
