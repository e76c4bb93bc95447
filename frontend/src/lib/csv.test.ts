import { describe, expect, it } from 'vitest';
import { csvCell, datasetToCsv, fileNameOf } from './csv';
import type { DatasetDict } from './dataset';

const param = (id: number, name: string, type = 'design_variable') => ({
  id, name, type, lower_bound: null, upper_bound: null, is_objective: false, is_constraint: false,
});

const ds: DatasetDict = {
  type: 'DataSet',
  name: 'run_1',
  description: null,
  created_date: '2024-05-01T14:03:22',
  updated_date: '2024-05-01T14:03:22',
  n_designs: 3,
  n_columns: 4,
  column_ids: [0, 1, 2, 3],
  data: [
    [1000, 0.1 + 0.2, 1e-300, -123456789.12345679],
    [1001, null, Number.NaN, 2],
    [1002, 1 / 3, 5e21, -0],
  ],
  registry: { parameters: [param(1, 'x, "inner"'), param(2, 'line\nbreak'), param(3, 'f', 'evaluation')] },
};

describe('dataset as CSV', () => {
  it('writes a header of names, quoting the ones that need it, and every row', () => {
    const lines = datasetToCsv(ds).split('\r\n');
    expect(lines[0]).toBe('design_id,"x, ""inner""","line\nbreak",f');
    expect(lines).toHaveLength(1 + 3 + 1);
    expect(lines.at(-1)).toBe('');
  });

  it('keeps every digit of a number and leaves missing and NaN cells empty', () => {
    const rows = datasetToCsv(ds).split('\r\n').slice(1, 4);
    expect(rows[0]).toBe('1000,0.30000000000000004,1e-300,-123456789.12345679');
    expect(rows[1]).toBe('1001,,,2');
    expect(rows[2].split(',').map(Number)).toEqual([1002, 1 / 3, 5e21, 0]);
    for (const r of rows) for (const cell of r.split(',')) if (cell) expect(String(Number(cell))).toBe(cell);
  });

  it.each([
    ['plain', 'plain'],
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['two\r\nlines', '"two\r\nlines"'],
  ])('quotes %j as %j', (text, cell) => expect(csvCell(text)).toBe(cell));

  it.each([
    ['run_1', 'run_1.csv'],
    ['a/b\\c:d', 'a_b_c_d.csv'],
    ['..hidden', 'hidden.csv'],
    ['', 'download.csv'],
  ])('names the file of %j %j', (name, file) => expect(fileNameOf(name, 'csv')).toBe(file));
});
