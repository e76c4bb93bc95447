import { describe, expect, it } from 'vitest';
import { columnsOf, isDatasetDict, sortedOrder, summarize, type DatasetDict } from './dataset';

const ds: DatasetDict = {
  type: 'DataSet',
  name: 'run_2',
  description: null,
  created_date: '2024-05-01T14:03:22',
  updated_date: '2024-05-01T14:03:22',
  n_designs: 3,
  n_columns: 4,
  column_ids: [0, 1, 3, 4],
  data: [
    [1000, 0.5, 1.25, -0.5],
    [1001, 0.7, null, 0.1],
    [1002, 0.9, 2.0, -1],
  ],
  registry: {
    parameters: [
      { id: 1, name: 'x', type: 'design_variable', lower_bound: -1.5, upper_bound: 1.5, is_objective: false, is_constraint: false },
      { id: 2, name: 'unused', type: 'design_variable', lower_bound: null, upper_bound: null, is_objective: false, is_constraint: false },
      { id: 3, name: 'f', type: 'evaluation', lower_bound: null, upper_bound: null, is_objective: true, is_constraint: false },
      { id: 4, name: 'c1', type: 'evaluation', lower_bound: null, upper_bound: 0, is_objective: false, is_constraint: true },
    ],
  },
};

describe('dataset output', () => {
  it('names each column by its parameter, with its role; column 0 is the design id', () => {
    expect(columnsOf(ds).map((c) => [c.name, c.role])).toEqual([
      ['design', 'design id'],
      ['x', 'variable'],
      ['f', 'objective'],
      ['c1', 'constraint'],
    ]);
  });

  it('counts only the parameters that have a column, and the designs without a missing value', () => {
    expect(summarize(ds)).toEqual({ designs: 3, variables: 1, evaluations: 2, objectives: 1, constraints: 1, complete: 2 });
  });

  it('recognises the dictionary form and nothing else', () => {
    expect(isDatasetDict(ds)).toBe(true);
    expect(isDatasetDict({ data: [], layout: {} })).toBe(false);
    expect(isDatasetDict([1, 2])).toBe(false);
  });
});

describe('row order', () => {
  const rows = [
    [1, 3],
    [2, null],
    [3, 1],
    [4, 3],
  ];
  it('keeps the rows as they are without a sort', () => {
    expect([...sortedOrder(rows, [])]).toEqual([0, 1, 2, 3]);
  });
  it('sorts by a column either way, ties in their order, missing values last', () => {
    expect([...sortedOrder(rows, [{ id: '1', desc: false }])]).toEqual([2, 0, 3, 1]);
    expect([...sortedOrder(rows, [{ id: '1', desc: true }])]).toEqual([0, 3, 2, 1]);
  });
});
