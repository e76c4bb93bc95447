// What the surrogate card shows and checks: the value a trained surrogate
// node outputs, the design typed into the prediction form, and its answers.

export interface TrainingRange {
  name: string;
  lower: number;
  upper: number;
}

/** Whether an output value is a trained surrogate (its models' description). */
export function isSurrogateValue(v: unknown): boolean {
  return !!v && typeof v === 'object' && (v as { type?: unknown }).type === 'SurrogateModel';
}

/** A number short enough to read; the full value goes in a title. */
export function fmtNumber(v: number | null | undefined, digits = 4): string {
  if (v === null || v === undefined || Number.isNaN(v)) return '—';
  if (!Number.isFinite(v)) return v > 0 ? '∞' : '−∞';
  if (v === 0) return '0';
  const a = Math.abs(v);
  if (a < 1e-3 || a >= 1e6) return v.toExponential(digits - 1).replace(/\.?0+e/, 'e').replace(/-/g, '−');
  return String(Number(v.toPrecision(digits))).replace(/-/g, '−');
}

export type PointCheck =
  | { ok: true; point: Record<string, number>; outside: string[] }
  | { ok: false; errors: Record<string, string> };

/**
 * The design typed into the form: every variable needs a finite number
 * ("1e-3", "-2.5"; a comma as the decimal mark is taken too). Values outside
 * the training range are allowed and named: the models extrapolate there.
 */
export function checkPoint(inputs: TrainingRange[], typed: Record<string, string>): PointCheck {
  const errors: Record<string, string> = {};
  const point: Record<string, number> = {};
  const outside: string[] = [];
  for (const input of inputs) {
    const text = (typed[input.name] ?? '').trim();
    if (text === '') {
      errors[input.name] = `Enter a value for ${input.name}, e.g. ${fmtNumber((input.lower + input.upper) / 2)}.`;
      continue;
    }
    const v = /^[+-]?(\d+([.,]\d*)?|[.,]\d+)([eE][+-]?\d+)?$/.test(text) ? Number(text.replace(',', '.')) : Number.NaN;
    if (!Number.isFinite(v)) {
      errors[input.name] = `${input.name} must be a number, such as ${fmtNumber(input.lower)} or 1e-3; "${text}" is not one.`;
      continue;
    }
    point[input.name] = v;
    if (v < input.lower || v > input.upper) outside.push(input.name);
  }
  return Object.keys(errors).length ? { ok: false, errors } : { ok: true, point, outside };
}

/** R², which a good model takes close to 1: "1 − 1.82e−9" rather than a rounded "1". */
export function fmtR2(r2: number): string {
  const gap = 1 - r2;
  if (r2 < 1 && gap < 1e-4) return `1 − ${fmtNumber(gap, 3)}`;
  return fmtNumber(r2, 4);
}

/** A prediction as mean ± standard deviation, or the mean alone when the model gives no variance. */
export function fmtPrediction(mean: number, variance: number | null | undefined): string {
  if (variance === null || variance === undefined) return fmtNumber(mean, 6);
  return `${fmtNumber(mean, 6)} ± ${fmtNumber(Math.sqrt(Math.max(0, variance)), 3)}`;
}
