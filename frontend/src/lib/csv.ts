// A dataset as CSV text: a header of column names, one line per design,
// numbers at full precision (the shortest text that reads back to the same
// double), an empty cell for a missing value.
import { columnsOf, type DatasetDict } from './dataset';

/** A cell, quoted when it holds the delimiter, a quote or a line break. */
export function csvCell(text: string): string {
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

/** A number as written: empty for null and NaN, Infinity and -Infinity as such. */
export function csvNumber(v: number | null | undefined): string {
  if (v === null || v === undefined || Number.isNaN(v)) return '';
  return String(v);
}

export function datasetToCsv(d: DatasetDict): string {
  const cols = columnsOf(d);
  // The id column is named as the file reader recognises an id column.
  const lines = [cols.map((c) => csvCell(c.param || c.id !== 0 ? c.name : 'design_id')).join(',')];
  for (const row of d.data) lines.push(cols.map((c) => csvNumber(row[c.index])).join(','));
  return lines.join('\r\n') + '\r\n';
}

/** A file name from a free name: no path separators or characters systems refuse. */
export function fileNameOf(name: string, extension: string): string {
  const base = name.replace(/[\\/:*?"<>|\u0000-\u001f]+/g, '_').trim().replace(/^\.+/, '') || 'download';
  return `${base}.${extension}`;
}
