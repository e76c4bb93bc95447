// The rows of a dataset the service holds, read in pages as the table
// scrolls. Pages are kept per sort order; a new order starts afresh.

export type Row = (number | null)[];

export const PAGE_ROWS = 500;

export class RowPages {
  private pages = new Map<number, Row[]>();
  private asked = new Set<number>();

  constructor(
    readonly total: number,
    /** Rows already at hand from the first answer, from row 0. */
    first: Row[] = [],
  ) {
    for (let p = 0; p * PAGE_ROWS < first.length; p++) this.pages.set(p, first.slice(p * PAGE_ROWS, (p + 1) * PAGE_ROWS));
  }

  row(index: number): Row | undefined {
    return this.pages.get(Math.floor(index / PAGE_ROWS))?.[index % PAGE_ROWS];
  }

  /** The pages of rows from..to (inclusive) not yet had nor asked for; marks them asked. */
  missing(from: number, to: number): number[] {
    const out: number[] = [];
    const last = Math.min(to, this.total - 1);
    for (let p = Math.floor(Math.max(from, 0) / PAGE_ROWS); p * PAGE_ROWS <= last; p++) {
      if (this.pages.has(p) || this.asked.has(p)) continue;
      // A page only partly present (the first answer's end) counts as had.
      this.asked.add(p);
      out.push(p);
    }
    return out;
  }

  put(page: number, rows: Row[]): void {
    this.pages.set(page, rows);
    this.asked.delete(page);
  }

  /** A page that failed may be asked for again. */
  forget(page: number): void {
    this.asked.delete(page);
  }
}
