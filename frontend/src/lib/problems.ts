// The problems of a refused request, one by one, each where it is in the
// document sent: the service answers a refused document with every problem.

export interface Problem {
  /** Where in the document, readable ("node 2 “pool” › config › run_id"); empty for the whole. */
  where: string;
  message: string;
}

type Loc = (string | number)[];

/** The place a location points at, naming nodes by their id when the document is at hand. */
export function placeOf(loc: Loc, doc?: unknown): string {
  const path = loc[0] === 'body' ? loc.slice(1) : loc;
  const nodes = doc && typeof doc === 'object' ? (doc as { nodes?: unknown }).nodes : undefined;
  const parts: string[] = [];
  for (let i = 0; i < path.length; i++) {
    const [key, next] = [path[i], path[i + 1]];
    if ((key === 'nodes' || key === 'connections') && typeof next === 'number') {
      const id = key === 'nodes' && Array.isArray(nodes) ? (nodes[next] as { id?: unknown })?.id : undefined;
      parts.push(`${key === 'nodes' ? 'node' : 'connection'} ${next + 1}${typeof id === 'string' && id ? ` “${id}”` : ''}`);
      i++;
    } else {
      parts.push(typeof key === 'number' ? `item ${key + 1}` : key);
    }
  }
  return parts.join(' › ');
}

/** Every problem of an error answer; the status when the answer names none. */
export function problemsOf(body: unknown, status: number, sent?: string): Problem[] {
  let doc: unknown;
  try {
    doc = sent ? JSON.parse(sent) : undefined;
  } catch {
    doc = undefined;
  }
  const detail = body && typeof body === 'object' && 'detail' in body ? (body as { detail: unknown }).detail : body;
  if (Array.isArray(detail) && detail.length) {
    return detail.map((e) => ({
      where: Array.isArray(e?.loc) ? placeOf(e.loc, doc) : '',
      message: String(e?.msg ?? JSON.stringify(e)),
    }));
  }
  if (typeof detail === 'string' && detail) return [{ where: '', message: detail }];
  return [{ where: '', message: `The service refused the request (status ${status}).` }];
}
