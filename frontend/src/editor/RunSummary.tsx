import { useEffect, useRef } from 'react';
import { formatSeconds, logLine, type RunState } from '../lib/events';
import { useEditor } from './store';
import { MOD } from './EditorCanvas';

/** The run's events, following the newest unless the reader scrolled up to read older ones. */
function EventLog({ log, names }: { log: RunState['log']; names: Record<string, string> }) {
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
          <span className="muted">{l.timestamp.slice(11, 23)}</span> {logLine(l, names)}
        </li>
      ))}
    </ol>
  );
}

/** The last run of the workflow: its state, each node's, and the events. */
export function RunSummary() {
  const run = useEditor((s) => s.run);
  const summary = useEditor((s) => s.summary);
  const nodes = useEditor((s) => s.nodes);
  const names = Object.fromEntries(nodes.map((n) => [n.id, n.data.name]));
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
      <EventLog log={run.log} names={names} />
      <details className="shortcuts">
        <summary>Keyboard</summary>
        <dl>
          <dt>Shift+A, double-click</dt>
          <dd>Add a node</dd>
          <dt>{MOD}+Z, {MOD}+Shift+Z</dt>
          <dd>Undo, redo</dd>
          <dt>{MOD}+C, {MOD}+V, {MOD}+D</dt>
          <dd>Copy, paste, duplicate</dd>
          <dt>{MOD}+A</dt>
          <dd>Select all</dd>
          <dt>Delete</dt>
          <dd>Remove the selection</dd>
          <dt>Shift+drag</dt>
          <dd>Select a box</dd>
        </dl>
      </details>
    </div>
  );
}
