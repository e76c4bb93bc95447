import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { messageOf, type WorkflowResponse } from '../api/client';
import { exportWorkflow, importWorkflow, ImportRefused } from '../api/workflowFiles';
import { deleteWorkflow } from '../api/workflowList';
import { fileNameOf } from '../lib/csv';
import { downloadText } from '../lib/download';
import type { Problem } from '../lib/problems';
import { go } from '../lib/route';
import { absoluteTime, relativeTime } from '../lib/when';

type Notice =
  | { kind: 'ok'; text: string; open?: WorkflowResponse }
  | { kind: 'error'; text: string; problems?: Problem[] };

/**
 * The workflows, newest change first, with what can be done to each: open,
 * duplicate, export to a file, delete; and a file to import.
 */
export function HomeView({
  workflows,
  loaded,
  refresh,
  create,
}: {
  workflows: WorkflowResponse[];
  loaded: boolean;
  refresh: () => Promise<void>;
  create: () => void;
}) {
  const [notice, setNotice] = useState<Notice | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [doomed, setDoomed] = useState<WorkflowResponse | null>(null);
  const picker = useRef<HTMLInputElement>(null);
  const sorted = [...workflows].sort((a, b) => b.updated_at.localeCompare(a.updated_at));

  async function act(id: string, what: () => Promise<void>) {
    setBusy(id);
    setNotice(null);
    try {
      await what();
    } catch (e) {
      setNotice(e instanceof ImportRefused ? { kind: 'error', text: 'The copy was refused:', problems: e.problems } : { kind: 'error', text: messageOf(e) });
    } finally {
      setBusy(null);
    }
  }

  const exportFile = (w: WorkflowResponse) =>
    act(w.workflow_id, async () => {
      const doc = await exportWorkflow(w.workflow_id);
      downloadText(fileNameOf(w.name, 'json'), JSON.stringify(doc, null, 2) + '\n', 'application/json');
    });

  const duplicate = (w: WorkflowResponse) =>
    act(w.workflow_id, async () => {
      const doc = await exportWorkflow(w.workflow_id);
      const copy = await importWorkflow(JSON.stringify({ ...doc, name: `${w.name} (copy)` }));
      await refresh();
      setNotice({ kind: 'ok', text: `Made “${copy.name}”.`, open: copy });
    });

  const remove = (w: WorkflowResponse) =>
    act(w.workflow_id, async () => {
      setDoomed(null);
      await deleteWorkflow(w.workflow_id);
      await refresh();
      setNotice({ kind: 'ok', text: `Deleted “${w.name}”.` });
    });

  async function importFile(file: File) {
    setBusy('import');
    setNotice(null);
    try {
      const w = await importWorkflow(await file.text());
      await refresh();
      setNotice({ kind: 'ok', text: `Imported “${w.name}” from ${file.name}.`, open: w });
    } catch (e) {
      const problems = e instanceof ImportRefused ? e.problems : [{ where: '', message: messageOf(e) }];
      setNotice({
        kind: 'error',
        text: `${file.name} was not imported (nothing was created). ${problems.length === 1 ? 'The problem' : `The ${problems.length} problems`} to fix in the file:`,
        problems,
      });
    } finally {
      setBusy(null);
      if (picker.current) picker.current.value = '';
    }
  }

  return (
    <div className="home" data-testid="home">
      <div className="home-head">
        <h1>Workflows</h1>
        <span className="spacer" />
        <button className="primary" onClick={create}>
          New workflow
        </button>
        <button onClick={() => picker.current?.click()} disabled={busy === 'import'}>
          {busy === 'import' ? 'Importing…' : 'Import…'}
        </button>
        <input
          ref={picker}
          type="file"
          accept=".json,application/json"
          hidden
          data-testid="import-file"
          onChange={(e) => {
            const f = e.target.files?.[0];
            if (f) void importFile(f);
          }}
        />
      </div>
      <p className="muted">Build a graph of node types, run it and look at its datasets and plots.</p>
      {notice && <NoticeBanner notice={notice} onClose={() => setNotice(null)} />}
      {loaded && workflows.length === 0 && (
        <div className="empty card" data-testid="home-empty">
          <h2>No workflows yet</h2>
          <p>
            Start with <strong>New workflow</strong>, then drag node types from the left of the editor onto its canvas and connect them.
            A workflow exported earlier comes back with <strong>Import…</strong>; the CAD tool's runs are under{' '}
            <a href="#/pools">Design pools</a>.
          </p>
          <div className="row">
            <button className="primary" onClick={create}>
              New workflow
            </button>
            <button onClick={() => picker.current?.click()}>Import a workflow file…</button>
          </div>
        </div>
      )}
      {sorted.length > 0 && (
        <table className="wf-table" data-testid="workflow-list">
          <thead>
            <tr>
              <th>Name</th>
              <th>Status</th>
              <th>Graph</th>
              <th>Created</th>
              <th>Updated</th>
              <th>
                <span className="sr-only">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {sorted.map((w) => (
              <tr key={w.workflow_id} data-testid="workflow-row" data-workflow-id={w.workflow_id}>
                <td className="wf-name-cell">
                  <a href={`#/workflow/${encodeURIComponent(w.workflow_id)}`}>{w.name}</a>
                  {w.description && <div className="muted small">{w.description}</div>}
                </td>
                <td>
                  <span className={`badge status-${w.status}`}>{w.status}</span>
                </td>
                <td className="muted">
                  {w.node_count} {w.node_count === 1 ? 'node' : 'nodes'} · {w.connection_count} {w.connection_count === 1 ? 'connection' : 'connections'}
                </td>
                <td title={w.created_at}>{absoluteTime(w.created_at)}</td>
                <td title={`${absoluteTime(w.updated_at)} (${w.updated_at})`}>{relativeTime(w.updated_at)}</td>
                <td className="wf-actions">
                  <button onClick={() => go({ view: 'workflow', id: w.workflow_id })} aria-label={`Open ${w.name}`}>
                    Open
                  </button>
                  <button onClick={() => void duplicate(w)} disabled={busy === w.workflow_id} aria-label={`Duplicate ${w.name}`}>
                    Duplicate
                  </button>
                  <button onClick={() => void exportFile(w)} disabled={busy === w.workflow_id} aria-label={`Export ${w.name}`}>
                    Export
                  </button>
                  <button className="danger" onClick={() => setDoomed(w)} disabled={busy === w.workflow_id} aria-label={`Delete ${w.name}`}>
                    Delete
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {doomed && <ConfirmDelete workflow={doomed} onCancel={() => setDoomed(null)} onConfirm={() => void remove(doomed)} />}
    </div>
  );
}

function NoticeBanner({ notice, onClose }: { notice: Notice; onClose: () => void }) {
  return (
    <div className={`banner ${notice.kind} notice`} role={notice.kind === 'error' ? 'alert' : 'status'} data-testid="home-notice">
      <div className="notice-text">
        {notice.text}
        {notice.kind === 'ok' && notice.open && (
          <>
            {' '}
            <a href={`#/workflow/${encodeURIComponent(notice.open.workflow_id)}`}>Open it</a>
          </>
        )}
        {notice.kind === 'error' && notice.problems && (
          <ul className="problems" data-testid="import-problems">
            {notice.problems.map((p, i) => (
              <li key={i}>
                {p.where && <code>{p.where}</code>} {p.message}
              </li>
            ))}
          </ul>
        )}
      </div>
      <button className="icon" aria-label="Dismiss" onClick={onClose}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

/**
 * Deleting asks first, naming the workflow: the service removes it for good,
 * and there is nothing to bring back (an import would give a new workflow
 * without its run results).
 */
function ConfirmDelete({ workflow, onCancel, onConfirm }: { workflow: WorkflowResponse; onCancel: () => void; onConfirm: () => void }) {
  const dialog = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    dialog.current?.showModal();
  }, []);
  return (
    <dialog ref={dialog} className="confirm" aria-labelledby="confirm-title" onClose={onCancel} data-testid="confirm-delete">
      <h2 id="confirm-title">Delete “{workflow.name}”?</h2>
      <p>
        Its {workflow.node_count} {workflow.node_count === 1 ? 'node' : 'nodes'}, their configuration and run results are removed for
        good. This cannot be undone; export it first to keep a copy.
      </p>
      <div className="row end">
        <button autoFocus onClick={onCancel}>
          Cancel
        </button>
        <button className="stop" onClick={onConfirm}>
          Delete workflow
        </button>
      </div>
    </dialog>
  );
}
