// The one HTTP client of the front end. Every path, body and answer is typed
// from the service's own API description (schema.gen.ts is generated from
// /openapi.json at build time), so a changed record breaks the build here.
import createClient from 'openapi-fetch';
import type { components, paths } from './schema.gen';

export type Schemas = components['schemas'];
export type NodeRegistryInfo = Schemas['NodeRegistryInfo'];
export type NodeResponse = Schemas['NodeResponse'];
export type NodeConnection = Schemas['NodeConnection'];
export type ConnectionRequest = Schemas['ConnectionRequest'];
export type ConnectionValidationResponse = Schemas['ConnectionValidationResponse'];
export type ValidationIssue = Schemas['ValidationIssueResponse'];
export type ExecutionResponse = Schemas['ExecutionResponse'];
export type WorkflowResponse = Schemas['WorkflowResponse'];
export type NodeStatus = Schemas['NodeStatus'];
export type WorkflowStatus = Schemas['WorkflowStatus'];
export type DataSetResponse = Schemas['DataSetResponse'];
export type ParameterResponse = Schemas['ParameterResponse'];
export type OutputEntry = Schemas['OutputEntry'];
export type PlotlyFigure = Schemas['PlotlyFigure'];
export type DesignPoolListItem = Schemas['DesignPoolListItem'];
export type DesignPoolInfo = Schemas['DesignPoolInfo'];
export type NodeExecutor = Schemas['NodeExecutorResponse'];

/** The service's origin: the front end is served by the service itself. */
export const apiBase = typeof window === 'undefined' ? 'http://127.0.0.1:8000' : window.location.origin;

export const api = createClient<paths>({ baseUrl: apiBase });

/** A failed request, carrying the service's own message. */
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly detail: string,
  ) {
    super(detail);
    this.name = 'ApiError';
  }
}

/**
 * The text of an error body: `detail` when it is a text, the field paths and
 * messages of a request-validation answer, or the status as a last resort.
 */
export function detailOf(body: unknown, status: number): string {
  if (body && typeof body === 'object' && 'detail' in body) {
    const d = (body as { detail: unknown }).detail;
    if (typeof d === 'string') return d;
    if (Array.isArray(d)) {
      return d
        .map((e) => {
          const loc = Array.isArray(e?.loc) ? e.loc.filter((p: unknown) => p !== 'body').join('.') : '';
          return loc ? `${loc}: ${e?.msg ?? ''}` : String(e?.msg ?? JSON.stringify(e));
        })
        .join('; ');
    }
  }
  if (typeof body === 'string' && body) return body;
  return `Request failed with status ${status}`;
}

/**
 * Unwraps an openapi-fetch result: the data on success, an ApiError with the
 * service's detail otherwise.
 */
export async function ok<T>(p: Promise<{ data?: T; error?: unknown; response: Response }>): Promise<T> {
  const { data, error, response } = await p;
  if (!response.ok) throw new ApiError(response.status, detailOf(error, response.status));
  return data as T;
}

/** The text of any thrown value, for display. */
export function messageOf(err: unknown): string {
  if (err instanceof ApiError) return err.detail;
  if (err instanceof Error) return err.message;
  return String(err);
}
