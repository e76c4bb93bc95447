import { useEffect, useState } from 'react';
import { api, ok, messageOf, type DesignPoolInfo, type DesignPoolListItem, type WorkflowResponse } from '../api/client';
import { go } from '../lib/route';

/** The CAD tool's design pools, through the service's proxy; a workflow can start from one. */
export function PoolsView({ createWorkflow }: {
  createWorkflow: (name: string, open?: boolean) => Promise<WorkflowResponse | null>;
}) {
  const [pools, setPools] = useState<DesignPoolListItem[] | null>(null);
  const [info, setInfo] = useState<Record<number, DesignPoolInfo | string>>({});
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    ok(api.GET('/viruviproxy/designpool'))
      .then((list) => {
        setPools(list);
        for (const p of list) {
          ok(api.GET('/viruviproxy/designpool/{runid}/info', { params: { path: { runid: p.runid } } }))
            .then((i) => setInfo((m) => ({ ...m, [p.runid]: i })))
            .catch((e) => setInfo((m) => ({ ...m, [p.runid]: messageOf(e) })));
        }
      })
      .catch((e) => setError(messageOf(e)));
  }, []);

  async function start(p: DesignPoolListItem) {
    setError(null);
    const w = await createWorkflow(`Design pool ${p.name ?? p.runid}`, false);
    if (!w) return;
    try {
      await ok(
        api.POST('/workflows/{workflow_id}/nodes', {
          params: { path: { workflow_id: w.workflow_id } },
          body: { node_type: 'viruvi_data', config: { run_id: p.runid } },
        }),
      );
      go({ view: 'workflow', id: w.workflow_id });
    } catch (e) {
      setError(messageOf(e));
    }
  }

  return (
    <div className="pools" data-testid="pools">
      <h1>Design pools</h1>
      <p className="muted">Runs of the CAD tool, read through the service.</p>
      {error && (
        <div className="banner error" role="alert">
          {error}
        </div>
      )}
      {!pools && !error && <div className="muted">Loading…</div>}
      {pools && pools.length === 0 && <div className="muted">The tool has no runs.</div>}
      {pools && pools.length > 0 && (
        <table className="small-table pools-table">
          <thead>
            <tr>
              <th>Run</th>
              <th>Name</th>
              <th>Designs</th>
              <th>Variables</th>
              <th>Objectives</th>
              <th>Constraints</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {pools.map((p) => {
              const i = info[p.runid];
              const full = typeof i === 'object' ? i : null;
              return (
                <tr key={p.runid}>
                  <td>{p.runid}</td>
                  <td>
                    {p.name ?? ''}
                    {p.description && <div className="muted small">{p.description}</div>}
                    {typeof i === 'string' && <div className="error-text">{i}</div>}
                  </td>
                  <td>{full?.design_count ?? p.design_count ?? ''}</td>
                  <td>{full?.variable_count ?? ''}</td>
                  <td>{full?.objective_count ?? ''}</td>
                  <td>{full?.constraint_count ?? ''}</td>
                  <td>
                    <button className="primary" onClick={() => void start(p)}>
                      Start a workflow
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}
