import { useEffect, useState } from 'react';
import { messageOf, type NodeExecutor } from '../api/client';
import { workflowsApi } from '../api/workflows';

const LABELS: Record<string, string> = {
  inline: 'In the service',
  process: 'In a worker process',
  slurm: 'As a Slurm job',
};
const labelOf = (name: string) => LABELS[name] ?? name;

/** How often a running cluster job's state is asked for. */
const JOB_POLL_MS = 2000;

/**
 * Where the node's work runs: its own choice among the service's executors,
 * or the default of its node type or the service. The choice is kept beside
 * the node, so it never changes its configuration or what is cached. A
 * cluster job shows its id and state while it runs and after.
 */
export function ExecutorPicker({ workflowId, nodeId, status }: { workflowId: string; nodeId: string; status: string }) {
  const [info, setInfo] = useState<NodeExecutor | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const load = () =>
      workflowsApi.executor(workflowId, nodeId).then(
        (i) => {
          if (!live) return;
          setInfo(i);
          setError(null);
          if (status === 'running' && i.effective_executor === 'slurm') timer = setTimeout(load, JOB_POLL_MS);
        },
        (e) => live && setError(messageOf(e)),
      );
    void load();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [workflowId, nodeId, status]);

  if (!info) return error ? <div className="error-text">{error}</div> : null;
  const choose = async (value: string) => {
    try {
      setInfo(await workflowsApi.chooseExecutor(workflowId, nodeId, value === '' ? null : value));
      setError(null);
    } catch (e) {
      setError(messageOf(e));
    }
  };
  return (
    <div className="executor-picker" data-testid="executor-picker">
      <label>
        Runs
        <select value={info.executor ?? ''} onChange={(e) => void choose(e.target.value)}>
          <option value="">{info.executor === null ? `By default: ${labelOf(info.effective_executor).toLowerCase()}` : 'By default'}</option>
          {info.available.map((name) => (
            <option key={name} value={name}>
              {labelOf(name)}
            </option>
          ))}
        </select>
      </label>
      {info.job && (
        <span className="muted small" data-testid="cluster-job">
          {' '}
          Slurm job {info.job.id}: {info.job.state.toLowerCase()}
        </span>
      )}
      {error && <div className="error-text">{error}</div>}
    </div>
  );
}
