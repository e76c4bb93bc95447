import { describe, expect, it } from 'vitest';
import { placeOf, problemsOf } from './problems';

const sent = JSON.stringify({ name: 'w', nodes: [{ id: 'a' }, { id: 'pool' }], connections: [{}] });

describe('problems of a refused import', () => {
  it('lists every problem, each at its place, naming nodes by id', () => {
    const body = {
      detail: [
        { type: 'unknown_node_type', loc: ['body', 'nodes', 0, 'type'], msg: "Unknown node type 'nope'" },
        { type: 'value_error', loc: ['body', 'nodes', 1, 'config', 'nugget'], msg: 'Value error, must be within [0, 0.01]' },
        { type: 'unknown_node', loc: ['body', 'connections', 0, 'target_node_id'], msg: "Node 'zz' is not in the document" },
        { type: 'cycle', loc: ['body', 'connections'], msg: 'The connections form a cycle: a → b → a' },
        { type: 'json_invalid', loc: ['body'], msg: 'JSON decode error' },
      ],
    };
    expect(problemsOf(body, 422, sent)).toEqual([
      { where: 'node 1 “a” › type', message: "Unknown node type 'nope'" },
      { where: 'node 2 “pool” › config › nugget', message: 'Value error, must be within [0, 0.01]' },
      { where: 'connection 1 › target_node_id', message: "Node 'zz' is not in the document" },
      { where: 'connections', message: 'The connections form a cycle: a → b → a' },
      { where: '', message: 'JSON decode error' },
    ]);
  });

  it.each([
    [{ detail: "Workflow 'w' already exists" }, 409, "Workflow 'w' already exists"],
    [null, 500, 'The service refused the request (status 500).'],
    [{ detail: [] }, 422, 'The service refused the request (status 422).'],
  ])('reads %j as one problem', (body, status, message) => {
    expect(problemsOf(body, status, 'not json')).toEqual([{ where: '', message }]);
  });

  it('names places without the document too', () => {
    expect(placeOf(['body', 'nodes', 3, 'config', 'bounds', 0, 'lower'])).toBe('node 4 › config › bounds › item 1 › lower');
  });
});
