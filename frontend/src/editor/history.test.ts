import { describe, expect, it } from 'vitest';
import { emptyHistory, HISTORY_LIMIT, inverse, record, redone, removalOps, resolve, resolveConn, undone, type Step } from './history';
import { clipOf, downstreamOf } from './clipboard';
import { matching } from './QuickAdd';

const c = (s: string, t: string) => ({ source_node_id: s, target_node_id: t, source_output_key: 'output', target_input_key: 'dataset' });

describe('history', () => {
  it('undoes a removal by adding the node back before reconnecting it', () => {
    const step: Step = {
      label: 'Remove',
      ops: removalOps([{ ref: 'b', nodeType: 'filter', config: { k: 1 }, position: { x: 1, y: 2 } }], [c('a', 'b'), c('b', 'c'), c('x', 'y')]),
    };
    expect(step.ops.map((o) => o.kind)).toEqual(['disconnect', 'disconnect', 'remove']);
    expect(inverse(step).ops).toEqual([
      { kind: 'add', ref: 'b', nodeType: 'filter', config: { k: 1 }, position: { x: 1, y: 2 } },
      { kind: 'connect', conn: c('b', 'c') },
      { kind: 'connect', conn: c('a', 'b') },
    ]);
  });

  it('swaps the two sides of a configuration, a move and a rename', () => {
    const step: Step = {
      label: 'x',
      ops: [
        { kind: 'configure', ref: 'n', before: { t: 1 }, after: { t: 2 } },
        { kind: 'move', moves: [{ ref: 'n', from: { x: 0, y: 0 }, to: { x: 5, y: 6 } }] },
        { kind: 'rename-workflow', before: 'A', after: 'B' },
      ],
    };
    expect(inverse(step).ops).toEqual([
      { kind: 'rename-workflow', before: 'B', after: 'A' },
      { kind: 'move', moves: [{ ref: 'n', from: { x: 5, y: 6 }, to: { x: 0, y: 0 } }] },
      { kind: 'configure', ref: 'n', before: { t: 2 }, after: { t: 1 } },
    ]);
    expect(inverse(inverse(step))).toEqual(step);
  });

  it('moves steps between past and future, and a new edit drops the future', () => {
    const s = (label: string): Step => ({ label, ops: [{ kind: 'rename-workflow', before: '', after: label }] });
    let h = record(record(emptyHistory, s('a')), s('b'));
    h = undone(h);
    expect([h.past.map((x) => x.label), h.future.map((x) => x.label)]).toEqual([['a'], ['b']]);
    expect(redone(h).past.map((x) => x.label)).toEqual(['a', 'b']);
    h = record(h, s('c'));
    expect([h.past.map((x) => x.label), h.future]).toEqual([['a', 'c'], []]);
    expect(undone(undone(undone(h)))).toEqual({ past: [], future: h.past });
    // An edit that did nothing is no step; the history is bounded.
    expect(record(h, { label: 'none', ops: [] })).toBe(h);
    let long = emptyHistory;
    for (let i = 0; i < HISTORY_LIMIT + 5; i++) long = record(long, s(String(i)));
    expect(long.past.length).toBe(HISTORY_LIMIT);
    expect(long.past[0].label).toBe('5');
  });

  it('follows a node brought back more than once to its current id', () => {
    // node_1 removed and brought back as node_5, which was removed and brought back as node_9.
    const aliases = { node_1: 'node_5', node_5: 'node_9' };
    expect(resolve(aliases, 'node_1')).toBe('node_9');
    expect(resolve(aliases, 'node_5')).toBe('node_9');
    expect(resolve(aliases, 'node_2')).toBe('node_2');
    expect(resolveConn(aliases, c('node_1', 'node_2'))).toEqual(c('node_9', 'node_2'));
  });
});

describe('clipboard', () => {
  it('keeps the copied nodes relative to their corner and only the connections among them', () => {
    const clip = clipOf(
      [
        { id: 'a', position: { x: 100, y: 50 }, nodeType: 't', config: {} },
        { id: 'b', position: { x: 300, y: 80 }, nodeType: 't', config: { q: 1 } },
      ],
      [c('a', 'b'), c('b', 'z')],
    );
    expect(clip?.nodes.map((n) => n.offset)).toEqual([
      { x: 0, y: 0 },
      { x: 200, y: 30 },
    ]);
    expect(clip?.connections).toEqual([c('a', 'b')]);
    expect(clipOf([], [])).toBeNull();
  });

  it('walks everything below a node, through joins and without looping', () => {
    expect(downstreamOf('a', [c('a', 'b'), c('b', 'd'), c('a', 'c'), c('c', 'd'), c('x', 'a')]).sort()).toEqual(['b', 'c', 'd']);
  });
});

describe('quick add search', () => {
  const t = (node_type: string, name: string, tags: string[] = [], description = '') =>
    ({ node_type, name, tags, description, group: 'g' }) as never;
  const types = [t('bounds_filter', 'Bounds Filter', ['filter']), t('outlier_detection', 'Outlier Detection', ['filter'], 'z-score bounds'), t('file_input', 'File Input')];
  it.each([
    ['', ['Bounds Filter', 'File Input', 'Outlier Detection']],
    ['bounds', ['Bounds Filter', 'Outlier Detection']],
    ['filter out', ['Outlier Detection']],
    ['nothing', []],
  ])('%s', (q, names) => {
    expect(matching(types, q).map((x) => (x as { name: string }).name)).toEqual(names);
  });
});
