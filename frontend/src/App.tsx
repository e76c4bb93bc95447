import { lazy, Suspense, useCallback, useEffect, useState } from 'react';
import { messageOf, type WorkflowResponse } from './api/client';
import { createWorkflow as createOne, listWorkflows } from './api/workflowList';
import { go, useRoute } from './lib/route';
import { ThemeContext, useTheme, type ThemeChoice } from './lib/theme';
import { HomeView } from './components/HomeView';
import { WorkflowView } from './components/WorkflowView';

const PoolsView = lazy(() => import('./components/PoolsView').then((m) => ({ default: m.PoolsView })));


export function App() {
  const route = useRoute();
  const { choice, theme, choose } = useTheme();
  const [workflows, setWorkflows] = useState<WorkflowResponse[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const refreshWorkflows = useCallback(async () => {
    try {
      setWorkflows(await listWorkflows());
      setLoaded(true);
    } catch (e) {
      setError(messageOf(e));
    }
  }, []);

  useEffect(() => {
    void refreshWorkflows();
  }, [refreshWorkflows]);

  // Opens the new workflow unless the caller still fills it first (and opens
  // it then, so the editor never loads a half-made workflow).
  const createWorkflow = useCallback(async (name: string, open = true) => {
    try {
      const w = await createOne(name);
      await refreshWorkflows();
      if (open) go({ view: 'workflow', id: w.workflow_id });
      return w;
    } catch (e) {
      setError(messageOf(e));
      return null;
    }
  }, [refreshWorkflows]);

  const current = route.view === 'workflow' ? workflows.find((w) => w.workflow_id === route.id) : undefined;

  return (
    <ThemeContext.Provider value={theme}>
    <div className="app">
      <header className="topbar">
        <a className="brand" href="#/">
          <img src={`${import.meta.env.BASE_URL}icons/logo.svg`} alt="" width={22} height={22} />
          Vuro Zivoze
        </a>
        <select
          aria-label="Workflow"
          value={route.view === 'workflow' ? route.id : ''}
          onChange={(e) => (e.target.value ? go({ view: 'workflow', id: e.target.value }) : go({ view: 'home' }))}
          onFocus={() => void refreshWorkflows()}
        >
          <option value="">Choose a workflow…</option>
          {workflows.map((w) => (
            <option key={w.workflow_id} value={w.workflow_id}>
              {w.name}
            </option>
          ))}
          {route.view === 'workflow' && !current && <option value={route.id}>{route.id}</option>}
        </select>
        <button onClick={() => void createWorkflow(`Workflow ${workflows.length + 1}`)}>New workflow</button>
        <button className={route.view === 'pools' ? 'active' : ''} onClick={() => go({ view: 'pools' })}>
          Design pools
        </button>
        <span className="spacer" />
        <select aria-label="Theme" value={choice} onChange={(e) => choose(e.target.value as ThemeChoice)}>
          <option value="system">System theme</option>
          <option value="light">Light</option>
          <option value="dark">Dark</option>
        </select>
        <a href="/docs" target="_blank" rel="noreferrer">
          API
        </a>
      </header>
      {error && (
        <div className="banner error" role="alert" onClick={() => setError(null)}>
          {error}
        </div>
      )}
      <main className="main">
        {route.view === 'workflow' && (
          <WorkflowView
            key={route.id}
            workflowId={route.id}
            workflow={current}
            onRenamed={refreshWorkflows}
          />
        )}
        {route.view === 'pools' && (
          <Suspense fallback={<div className="muted">Loading…</div>}>
            <PoolsView createWorkflow={createWorkflow} />
          </Suspense>
        )}
        {route.view === 'home' && (
          <HomeView
            workflows={workflows}
            loaded={loaded}
            refresh={refreshWorkflows}
            create={() => void createWorkflow(`Workflow ${workflows.length + 1}`)}
          />
        )}
      </main>
    </div>
    </ThemeContext.Provider>
  );
}
