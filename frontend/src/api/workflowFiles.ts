// A workflow as one document: exported to a file, and imported from one.
import { api, ok, type Schemas, type WorkflowResponse } from './client';
import { problemsOf, type Problem } from '../lib/problems';

export type WorkflowFile = Schemas['WorkflowFile'];

export function exportWorkflow(workflowId: string): Promise<WorkflowFile> {
  return ok(api.GET('/workflows/{workflow_id}/export', { params: { path: { workflow_id: workflowId } } }));
}

/** An import the service refused, with every problem it named. */
export class ImportRefused extends Error {
  constructor(readonly problems: Problem[]) {
    super(problems.map((p) => (p.where ? `${p.where}: ${p.message}` : p.message)).join('\n'));
    this.name = 'ImportRefused';
  }
}

/**
 * Builds a new workflow from a document's text, sent as it is, so that the
 * service judges the file itself (text that is no JSON included).
 */
export async function importWorkflow(text: string): Promise<WorkflowResponse> {
  const { data, error, response } = await api.POST('/workflows/import', {
    // A body must be given for one to be sent; the serialiser sends the text instead.
    body: {} as WorkflowFile,
    bodySerializer: () => text,
    headers: { 'Content-Type': 'application/json' },
  });
  if (!response.ok) throw new ImportRefused(problemsOf(error, response.status, text));
  return data!;
}
