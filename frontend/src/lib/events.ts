// Reduction of the workflow event stream (and of execution summaries) into
// the run state the editor shows: each node's status, time and error, the
// workflow's status and a short log of what happened.
import type { ExecutionResponse, NodeStatus, Schemas, WorkflowStatus } from '../api/client';

export type EventType = Schemas['EventType'];
export const EVENT_TYPES: EventType[] = [
  'node_status_changed',
  'workflow_started',
  'workflow_completed',
  'workflow_failed',
];

/**
 * The name of the message (a StreamResetEvent) a resumable stream sends when
 * the events a client missed are no longer kept: the client reads the
 * workflow's state afresh.
 */
export const RESET_EVENT: Schemas['StreamResetType'] = 'reset';

/** The payload record of each kind (a kind the service adds fails the build here). */
type PayloadOf<K extends EventType> = {
  node_status_changed: Schemas['NodeStatusChangedData'];
  workflow_started: Schemas['WorkflowStartedData'];
  workflow_completed: Schemas['WorkflowCompletedData'];
  workflow_failed: Schemas['WorkflowFailedData'];
}[K];

/** One message of the stream (the service's WorkflowEvent), its payload told apart by its kind. */
export type WorkflowEvent = {
  [K in EventType]: Omit<Schemas['WorkflowEvent'], 'event_type' | 'data'> & { event_type: K; data: PayloadOf<K> };
}[EventType];

export interface NodeRun {
  status: NodeStatus;
  executionTime: number | null;
  error: string | null;
  /** The `seen` count of the event that set this state; 0 when a summary did. */
  seenAt: number;
}

export interface RunState {
  status: WorkflowStatus;
  totalTime: number | null;
  error: string | null;
  nodes: Record<string, NodeRun>;
  /** Most recent last; at most LOG_LIMIT entries. */
  log: LogEntry[];
  /** Nodes whose state changed since the last run start seen on the stream; null before one. */
  ran: string[] | null;
  /** How many events were reduced so far: a summary asked for at count N is older than event N + 1. */
  seen: number;
  /** The `seen` count of the event that set the workflow's status. */
  statusSeenAt: number;
}

export const LOG_LIMIT = 200;

/** One line of the run's log; a node's line names it when shown, by its name at that time. */
export interface LogEntry {
  timestamp: string;
  nodeId?: string;
  text: string;
  level: 'info' | 'error';
}

export function logLine(l: LogEntry, names: Record<string, string>): string {
  return l.nodeId ? `${names[l.nodeId] ?? l.nodeId}: ${l.text}` : l.text;
}

export const initialRun: RunState = {
  status: 'pending',
  totalTime: null,
  error: null,
  nodes: {},
  log: [],
  ran: null,
  seen: 0,
  statusSeenAt: 0,
};

/** True for a node that a run seen on the stream failed before it could start. */
export function didNotRun(s: RunState, nodeId: string): boolean {
  return s.status === 'failed' && s.ran !== null && !s.ran.includes(nodeId);
}

/** Parses one message of the stream; null for anything this front end does not know. */
export function parseEvent(type: string, data: string): WorkflowEvent | null {
  if (!EVENT_TYPES.includes(type as EventType)) return null;
  try {
    const parsed = JSON.parse(data) as Partial<WorkflowEvent>;
    if (!parsed || typeof parsed !== 'object') return null;
    // The payload's members are read defensively below (num, str): a
    // message is taken as its kind says, whatever it holds.
    return {
      event_type: type as EventType,
      workflow_id: String(parsed.workflow_id ?? ''),
      timestamp: String(parsed.timestamp ?? ''),
      data: parsed.data && typeof parsed.data === 'object' ? parsed.data : {},
    } as WorkflowEvent;
  } catch {
    return null;
  }
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const str = (v: unknown) => (typeof v === 'string' ? v : null);

function withLog(s: RunState, e: WorkflowEvent, text: string, level: 'info' | 'error' = 'info', nodeId?: string): RunState['log'] {
  const log = [...s.log, { timestamp: e.timestamp, text, level, ...(nodeId ? { nodeId } : {}) }];
  return log.length > LOG_LIMIT ? log.slice(log.length - LOG_LIMIT) : log;
}

export function reduceEvent(prev: RunState, e: WorkflowEvent): RunState {
  const seen = prev.seen + 1;
  const s = { ...prev, seen };
  switch (e.event_type) {
    case 'workflow_started':
      return {
        ...s,
        status: 'running',
        statusSeenAt: seen,
        totalTime: null,
        error: null,
        ran: [],
        log: withLog(s, e, 'Workflow started'),
      };
    case 'workflow_completed': {
      const t = num(e.data.total_execution_time);
      return {
        ...s,
        statusSeenAt: seen,
        status: 'completed',
        totalTime: t,
        error: null,
        log: withLog(s, e, `Workflow completed${t !== null ? ` in ${formatSeconds(t)}` : ''}`),
      };
    }
    case 'workflow_failed': {
      const msg = str(e.data.error_message) ?? 'Unknown error';
      return { ...s, status: 'failed', statusSeenAt: seen, error: msg, log: withLog(s, e, `Workflow failed: ${msg}`, 'error') };
    }
    case 'node_status_changed': {
      const id = str(e.data.node_id);
      const status = str(e.data.status) as NodeStatus | null;
      if (!id || !status) return prev;
      const before = s.nodes[id];
      const running = status === 'running';
      const node: NodeRun = {
        status,
        // A node that starts again has no time yet; its last one is stale.
        executionTime: running ? null : (num(e.data.execution_time) ?? before?.executionTime ?? null),
        error: status === 'failed' ? (str(e.data.error_message) ?? 'Unknown error') : null,
        seenAt: seen,
      };
      const text =
        status === 'failed'
          ? `failed: ${node.error}`
          : `${status}${node.executionTime !== null ? ` (${formatSeconds(node.executionTime)})` : ''}`;
      return {
        ...s,
        nodes: { ...s.nodes, [id]: node },
        ran: s.ran && !s.ran.includes(id) ? [...s.ran, id] : s.ran,
        log: withLog(s, e, text, status === 'failed' ? 'error' : 'info', id),
      };
    }
  }
}

/**
 * Takes the service's summary of a run as the truth about every node it
 * names, except what an event that arrived after the summary was asked for
 * (`askedAt`, the `seen` count then) already said: the answer was written
 * before that event, so it is older. Without `askedAt` the summary wins.
 */
export function applySummary(s: RunState, summary: ExecutionResponse, askedAt = Infinity): RunState {
  const nodes = { ...s.nodes };
  for (const [id, info] of Object.entries(summary.nodes ?? {})) {
    if ((nodes[id]?.seenAt ?? 0) > askedAt) continue;
    nodes[id] = {
      status: info.status,
      executionTime: info.execution_time ?? null,
      error: info.error_message ?? null,
      seenAt: 0,
    };
  }
  if (s.statusSeenAt > askedAt) return { ...s, nodes };
  return {
    ...s,
    status: summary.status,
    statusSeenAt: 0,
    totalTime: summary.total_execution_time ?? null,
    error: summary.error_message ?? null,
    nodes,
  };
}

export function formatSeconds(t: number): string {
  if (t < 0.001) return `${(t * 1e6).toFixed(0)} µs`;
  if (t < 1) return `${(t * 1000).toFixed(t < 0.01 ? 2 : 0)} ms`;
  return `${t.toFixed(2)} s`;
}
