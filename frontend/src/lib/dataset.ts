// The dictionary form in which a node output holds a dataset, and what the
// table shows of it: column headers with roles and a summary of the rows.

export interface DatasetParameter {
  id: number;
  name: string;
  type: string;
  lower_bound: number | null;
  upper_bound: number | null;
  is_objective: boolean;
  is_constraint: boolean;
}

export interface DatasetDict {
  type: 'DataSet';
  name: string;
  description: string | null;
  created_date: string;
  updated_date: string;
  n_designs: number;
  n_columns: number;
  column_ids: number[];
  /** One row per design; column 0 is the design id. Missing values are null. */
  data: (number | null)[][];
  registry: { parameters: DatasetParameter[] };
}

export function isDatasetDict(v: unknown): v is DatasetDict {
  if (!v || typeof v !== 'object') return false;
  const d = v as Partial<DatasetDict>;
  return Array.isArray(d.column_ids) && Array.isArray(d.data) && !!d.registry && Array.isArray(d.registry.parameters);
}

export function roleOf(p: DatasetParameter | undefined): string {
  if (!p) return 'design id';
  if (p.is_objective) return 'objective';
  if (p.is_constraint) return 'constraint';
  return p.type === 'design_variable' ? 'variable' : p.type === 'evaluation' ? 'evaluation' : p.type;
}

export interface Column {
  index: number;
  id: number;
  name: string;
  role: string;
  param?: DatasetParameter;
}

export function columnsOf(d: DatasetDict): Column[] {
  const byId = new Map(d.registry.parameters.map((p) => [p.id, p]));
  return d.column_ids.map((id, index) => {
    const param = byId.get(id);
    return { index, id, name: param?.name ?? (id === 0 ? 'design' : `#${id}`), role: roleOf(param), param };
  });
}

export interface DatasetSummary {
  designs: number;
  variables: number;
  evaluations: number;
  objectives: number;
  constraints: number;
  /** Designs with a value in every column. */
  complete: number;
}

export function summarize(d: DatasetDict): DatasetSummary {
  const cols = columnsOf(d).filter((c) => c.param);
  let complete = 0;
  for (const row of d.data) {
    let full = true;
    for (let i = 0; i < row.length; i++) {
      const v = row[i];
      if (v === null || (typeof v === 'number' && Number.isNaN(v))) {
        full = false;
        break;
      }
    }
    if (full) complete++;
  }
  return {
    designs: d.data.length,
    variables: cols.filter((c) => c.param!.type === 'design_variable').length,
    evaluations: cols.filter((c) => c.param!.type === 'evaluation').length,
    objectives: cols.filter((c) => c.param!.is_objective).length,
    constraints: cols.filter((c) => c.param!.is_constraint).length,
    complete,
  };
}

/**
 * The row order for a sort state of the table ({id: column index, desc}):
 * missing values last in either direction; the original order for ties.
 */
export function sortedOrder(rows: (number | null)[][], sorting: { id: string; desc: boolean }[]): Uint32Array {
  const order = new Uint32Array(rows.length);
  for (let i = 0; i < order.length; i++) order[i] = i;
  const s = sorting[0];
  if (!s) return order;
  const col = Number(s.id);
  const keys = new Float64Array(rows.length);
  for (let i = 0; i < rows.length; i++) {
    const v = rows[i][col];
    keys[i] = v === null || v === undefined ? Number.NaN : v;
  }
  const dir = s.desc ? -1 : 1;
  order.sort((a, b) => {
    const x = keys[a], y = keys[b];
    const xn = Number.isNaN(x), yn = Number.isNaN(y);
    if (xn || yn) return xn === yn ? a - b : xn ? 1 : -1;
    return x === y ? a - b : (x < y ? -1 : 1) * dir;
  });
  return order;
}
