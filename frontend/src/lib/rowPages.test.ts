import { describe, expect, it } from 'vitest';
import { PAGE_ROWS, RowPages } from './rowPages';

describe('RowPages', () => {
  const rows = (from: number, n: number) => Array.from({ length: n }, (_, i) => [from + i]);
  it('serves the first answer, asks once for each missing page, and serves pages put', () => {
    const p = new RowPages(1_000_000, rows(0, 1200));
    expect(p.row(1199)).toEqual([1199]);
    expect(p.row(1500)).toBeUndefined();
    // Page 2 holds rows 1000..1199 only: the first answer's end is not asked again.
    expect(p.missing(900, 2100)).toEqual([3, 4]);
    expect(p.missing(900, 2100)).toEqual([]);
    p.put(3, rows(3 * PAGE_ROWS, PAGE_ROWS));
    expect(p.row(1501)).toEqual([1501]);
    p.forget(4);
    expect(p.missing(2000, 2001)).toEqual([4]);
  });
  it('stops at the last row', () => {
    const p = new RowPages(PAGE_ROWS + 3);
    expect(p.missing(0, 10 * PAGE_ROWS)).toEqual([0, 1]);
    expect(new RowPages(0).missing(0, 100)).toEqual([]);
  });
});
