// The routes of a surrogate node: what its models are, and their predictions.
import { api, ok, type Schemas } from './client';

export type SurrogateInfo = Schemas['SurrogateInfoResponse'];
export type SurrogateInput = Schemas['SurrogateInputInfo'];
export type SurrogateEvaluation = Schemas['SurrogateEvaluationInfo'];
export type SurrogatePrediction = Schemas['SurrogatePointPrediction'];

export function getSurrogateInfo(workflowId: string, nodeId: string): Promise<SurrogateInfo> {
  return ok(api.GET('/workflows/{workflow_id}/smt_surrogate/{node_id}/info', { params: { path: { workflow_id: workflowId, node_id: nodeId } } }));
}

/** The models' answer at one design, given by design-variable name. */
export async function predictSurrogate(workflowId: string, nodeId: string, point: Record<string, number>): Promise<SurrogatePrediction> {
  const r = await ok(
    api.POST('/workflows/{workflow_id}/smt_surrogate/{node_id}/predict', {
      params: { path: { workflow_id: workflowId, node_id: nodeId } },
      body: { point },
    }),
  );
  return r.predictions[0];
}
