// Values a configuration field can take, read from the data rather than typed
// by hand: parameter names of the dataset that reaches the node, the
// surrogate's evaluations and variables by name, the tool's runs.
import { useEffect, useMemo, useState } from 'react';
import { api, ok, type NodeResponse } from '../api/client';
import type { DatasetParameter } from '../lib/dataset';
import { isDatasetDict } from '../lib/dataset';
import { useEditor } from './store';

export interface Choice {
  value: string | number;
  label: string;
}

/** Fields that name parameters of the incoming dataset, by name. */
const BY_NAME = ['columns', 'x', 'y', 'color'];
/** The file's own columns, once the node has loaded it. */
const OWN_COLUMNS = ['id_column', 'design_variables', 'objectives', 'constraints', 'evaluations'];

/** The parameters of a node's dataset output, without its rows. */
async function parametersOf(workflowId: string, nodeId: string, outputKey: string): Promise<DatasetParameter[]> {
  const r = await ok(
    api.GET('/workflows/{workflow_id}/nodes/{node_id}/outputs', {
      params: {
        path: { workflow_id: workflowId, node_id: nodeId },
        // A window of no rows: the registry alone.
        query: { output_key: outputKey, limit: 0 } as { output_key: string },
      },
    }),
  );
  const data = 'data' in r ? (r as { data: unknown }).data : null;
  return isDatasetDict(data) ? data.registry.parameters : [];
}

export function choicesFor(nodeType: string, params: DatasetParameter[], own: DatasetParameter[]): Record<string, Choice[]> {
  const names = (ps: DatasetParameter[]) => ps.map((p) => ({ value: p.name, label: p.name }));
  const out: Record<string, Choice[]> = {};
  if (params.length) for (const f of BY_NAME) out[f] = names(params);
  if (nodeType === 'smt_surrogate' && params.length) {
    out.evaluation_param_ids = params.filter((p) => p.type === 'evaluation').map((p) => ({ value: p.id, label: p.name }));
    out.design_variable_ids = params.filter((p) => p.type === 'design_variable').map((p) => ({ value: p.id, label: p.name }));
  }
  if (own.length) for (const f of OWN_COLUMNS) out[f] = names(own);
  return out;
}

/** The choices of a node's fields; empty until the data that feeds them exists. */
export function useChoices(node: NodeResponse): Record<string, Choice[]> {
  const workflowId = useEditor((s) => s.workflowId);
  const incoming = useEditor((s) => s.edges.find((e) => e.target === node.node_id)?.data?.connection);
  const upstreamReady = useEditor((s) => {
    const src = incoming && s.nodes.find((n) => n.id === incoming.source_node_id);
    return Boolean(src?.data.hasOutputs);
  });
  const ownReady = useEditor((s) => Boolean(s.nodes.find((n) => n.id === node.node_id)?.data.hasOutputs));
  const upstreamStatus = useEditor((s) => (incoming ? s.run.nodes[incoming.source_node_id]?.status : undefined));
  const [params, setParams] = useState<DatasetParameter[]>([]);
  const [own, setOwn] = useState<DatasetParameter[]>([]);
  const [runs, setRuns] = useState<Choice[]>([]);

  useEffect(() => {
    if (!incoming || !upstreamReady) return setParams([]);
    let live = true;
    parametersOf(workflowId, incoming.source_node_id, incoming.source_output_key).then(
      (p) => live && setParams(p),
      () => live && setParams([]),
    );
    return () => {
      live = false;
    };
  }, [workflowId, incoming?.source_node_id, incoming?.source_output_key, upstreamReady, upstreamStatus]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (node.node_type !== 'file_input' || !ownReady) return setOwn([]);
    let live = true;
    parametersOf(workflowId, node.node_id, 'output').then(
      (p) => live && setOwn(p),
      () => live && setOwn([]),
    );
    return () => {
      live = false;
    };
  }, [workflowId, node.node_id, node.node_type, ownReady, node.config]);

  useEffect(() => {
    if (node.node_type !== 'viruvi_data') return;
    let live = true;
    ok(api.GET('/viruviproxy/designpool')).then(
      (pools) =>
        live &&
        setRuns(
          pools.map((p) => ({
            value: p.runid,
            label: `${p.runid}${p.name ? ` · ${p.name}` : ''}${p.design_count != null ? ` (${p.design_count} designs)` : ''}`,
          })),
        ),
      // The tool is out of reach: the run id is typed instead.
      () => live && setRuns([]),
    );
    return () => {
      live = false;
    };
  }, [node.node_type]);

  return useMemo(() => {
    const c = choicesFor(node.node_type, params, own);
    if (runs.length) c.run_id = runs;
    return c;
  }, [node.node_type, params, own, runs]);
}
