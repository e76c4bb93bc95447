// The workflows as the home page lists them: listing, creating, deleting.
import { api, ok, type WorkflowResponse } from './client';

export function listWorkflows(): Promise<WorkflowResponse[]> {
  return ok(api.GET('/workflows/'));
}

export function createWorkflow(name: string): Promise<WorkflowResponse> {
  return ok(api.POST('/workflows/', { body: { name } }));
}

export async function deleteWorkflow(workflowId: string): Promise<void> {
  await ok(api.DELETE('/workflows/{workflow_id}', { params: { path: { workflow_id: workflowId } } }));
}
