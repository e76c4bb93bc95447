import { describe, expect, it } from 'vitest';
import { applySummary, didNotRun, initialRun, logLine, parseEvent, reduceEvent, type RunState, type WorkflowEvent } from './events';

const ev = (type: string, data: Record<string, unknown>): WorkflowEvent =>
  parseEvent(type, JSON.stringify({ event_type: type, workflow_id: 'w', timestamp: '2024-05-01T14:03:22.153001', data }))!;

function play(events: WorkflowEvent[], from: RunState = initialRun): RunState {
  return events.reduce((s, e) => reduceEvent(s, e), from);
}

describe('event reduction', () => {
  it('follows a run from start to completion', () => {
    const s = play([
      ev('workflow_started', {}),
      ev('node_status_changed', { node_id: 'n1', status: 'running', error_message: null, execution_time: null }),
      ev('node_status_changed', { node_id: 'n1', status: 'completed', error_message: null, execution_time: 0.012 }),
      ev('workflow_completed', { total_execution_time: 0.02 }),
    ]);
    expect(s.status).toBe('completed');
    expect(s.totalTime).toBe(0.02);
    expect(s.nodes.n1).toMatchObject({ status: 'completed', executionTime: 0.012, error: null });
    expect(s.log.map((l) => logLine(l, { n1: 'Pool' }))).toEqual([
      'Workflow started',
      'Pool: running',
      'Pool: completed (12 ms)',
      'Workflow completed in 20 ms',
    ]);
  });

  it('keeps the message of a failed node and of the failed workflow', () => {
    const s = play([
      ev('node_status_changed', { node_id: 'n2', status: 'failed', error_message: 'No run 7', execution_time: 0.1 }),
      ev('workflow_failed', { error_message: 'No run 7' }),
    ]);
    expect(s.nodes.n2).toMatchObject({ status: 'failed', executionTime: 0.1, error: 'No run 7' });
    expect(s.status).toBe('failed');
    expect(s.error).toBe('No run 7');
    expect(s.log.every((l) => l.level === 'error')).toBe(true);
  });

  it('tells the nodes a failed run never reached from those it ran', () => {
    const failed = play([
      ev('workflow_started', {}),
      ev('node_status_changed', { node_id: 'n1', status: 'running', error_message: null, execution_time: null }),
      ev('node_status_changed', { node_id: 'n1', status: 'failed', error_message: 'x', execution_time: 1 }),
      ev('workflow_failed', { error_message: 'x' }),
    ]);
    expect(didNotRun(failed, 'n1')).toBe(false);
    expect(didNotRun(failed, 'below')).toBe(true);
    // Before any run was seen, and once a new one starts, no node is marked.
    expect(didNotRun(play([ev('workflow_failed', { error_message: 'x' })]), 'below')).toBe(false);
    expect(didNotRun(play([ev('workflow_started', {})], failed), 'below')).toBe(false);
  });

  it('clears the time and error of a node that runs again', () => {
    const failed = play([ev('node_status_changed', { node_id: 'n1', status: 'failed', error_message: 'x', execution_time: 1 })]);
    const again = play([ev('node_status_changed', { node_id: 'n1', status: 'running', error_message: null, execution_time: null })], failed);
    expect(again.nodes.n1).toMatchObject({ status: 'running', executionTime: null, error: null });
  });

  it('ignores what it does not know', () => {
    expect(parseEvent('keepalive', '{}')).toBeNull();
    expect(parseEvent('node_status_changed', 'not json')).toBeNull();
    expect(play([ev('node_status_changed', { status: 'running' })])).toEqual(initialRun);
  });

  const summary = (status: 'running' | 'completed', node: 'running' | 'cached'): Parameters<typeof applySummary>[1] => ({
    workflow_id: 'w',
    status,
    error_message: null,
    total_execution_time: 1.5,
    start_time: null,
    end_time: null,
    node_count: 1,
    nodes: {
      n1: { node_id: 'n1', name: 'Pool', status: node, error_message: null, execution_time: 0, has_outputs: true, cache_enabled: true, cache_size: 1 },
    },
  });

  it('takes the run summary as the truth about the nodes it names', () => {
    const s = applySummary(play([ev('node_status_changed', { node_id: 'n1', status: 'running' })]), summary('completed', 'cached'));
    expect(s.status).toBe('completed');
    expect(s.nodes.n1.status).toBe('cached');
  });

  it('keeps what events said after the summary was asked for', () => {
    // Asked for while the node ran; the run failed and the node ended
    // before the answer came: the answer is older than those events.
    const started = play([ev('workflow_started', {}), ev('node_status_changed', { node_id: 'n1', status: 'running' })]);
    const askedAt = started.seen;
    const ended = play(
      [ev('workflow_failed', { error_message: 'cancelled' }), ev('node_status_changed', { node_id: 'n1', status: 'failed', error_message: 'cancelled' })],
      started,
    );
    const s = applySummary(ended, summary('running', 'running'), askedAt);
    expect(s.status).toBe('failed');
    expect(s.nodes.n1).toMatchObject({ status: 'failed', error: 'cancelled' });
    // Asked for after those events, it is the truth again.
    expect(applySummary(ended, summary('completed', 'cached'), ended.seen).nodes.n1.status).toBe('cached');
  });
});
