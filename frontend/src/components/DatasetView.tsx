import { ArrowDown, ArrowUp } from 'lucide-react';
import { useEffect, useMemo, useReducer, useRef, useState } from 'react';
import {
  flexRender,
  getCoreRowModel,
  useReactTable,
  type ColumnDef,
  type SortingState,
} from '@tanstack/react-table';
import { useVirtualizer } from '@tanstack/react-virtual';
import { columnsOf, roleOf, sortedOrder, summarize, type Column, type DatasetDict, type DatasetParameter } from '../lib/dataset';
import { datasetToCsv, fileNameOf } from '../lib/csv';
import { downloadText } from '../lib/download';
import { Metadata } from './Metadata';
import { getRows, type DatasetWindow } from '../api/outputs';
import { messageOf } from '../api/client';
import { PAGE_ROWS, RowPages } from '../lib/rowPages';

/** Where a dataset read in part lives, to read more of it. */
export interface DatasetSource {
  workflowId: string;
  nodeId: string;
  outputKey: string;
}

type Row = (number | null)[];

const ROW_HEIGHT = 26;

function fmt(v: number | null | undefined): string {
  if (v === null || v === undefined) return '—';
  if (Number.isInteger(v)) return String(v);
  const a = Math.abs(v);
  return a !== 0 && (a < 1e-3 || a >= 1e6) ? v.toExponential(4) : String(Number(v.toPrecision(6)));
}


/** A dataset: its summary, its parameters with their roles, and every row in a virtualised table. */
export function DatasetView({
  dataset,
  metadata,
  window,
  source,
}: {
  dataset: DatasetDict;
  metadata: Record<string, unknown> | null;
  /** Set when only the first rows came: the rest is read from `source` as it is scrolled to. */
  window?: DatasetWindow | null;
  source?: DatasetSource;
}) {
  const [tab, setTab] = useState<'rows' | 'parameters' | 'metadata'>('rows');
  const [downloading, setDownloading] = useState(false);
  const [downloadError, setDownloadError] = useState<string | null>(null);
  const cols = useMemo(() => columnsOf(dataset), [dataset]);
  const s = useMemo(() => summarize(dataset), [dataset]);
  const total = window?.total_rows ?? dataset.data.length;
  const paged = !!source && total > dataset.data.length;

  // The file holds every row: a dataset read in part is read whole for it.
  const download = async () => {
    let whole = dataset;
    if (paged && source) {
      setDownloading(true);
      setDownloadError(null);
      try {
        const r = await getRows(source.workflowId, source.nodeId, source.outputKey, { offset: 0, limit: total });
        if (isWhole(r.data)) whole = r.data;
      } catch (e) {
        setDownloadError(`The dataset could not be read for the download: ${messageOf(e)}`);
        return;
      } finally {
        setDownloading(false);
      }
    }
    downloadText(fileNameOf(dataset.name, 'csv'), datasetToCsv(whole), 'text/csv');
  };

  return (
    <div className="dataset" data-testid="dataset">
      <div className="dataset-summary" data-testid="dataset-summary">
        <strong>{dataset.name}</strong>
        <span>{total.toLocaleString('en')} designs</span>
        <span>{s.variables} variables</span>
        <span>{s.evaluations} evaluations</span>
        <span>{s.objectives} objectives</span>
        <span>{s.constraints} constraints</span>
        {!paged && <span>{s.complete.toLocaleString('en')} complete</span>}
        <span className="dataset-actions">
          {(['rows', 'parameters', 'metadata'] as const).map((t) => (
            <button key={t} className={`tab ${tab === t ? 'active' : ''}`} onClick={() => setTab(t)}>
              {t}
            </button>
          ))}
          <button
            title="Every row and column, numbers at full precision"
            disabled={downloading}
            onClick={() => void download()}
          >
            {downloading ? 'Preparing…' : 'Download CSV'}
          </button>
        </span>
      </div>
      {downloadError && <div className="banner error" role="alert">{downloadError}</div>}
      {tab === 'rows' && (paged && source ? <PagedRows dataset={dataset} cols={cols} total={total} source={source} /> : <Rows dataset={dataset} cols={cols} />)}
      {tab === 'parameters' && <Parameters params={dataset.registry.parameters} />}
      {tab === 'metadata' && (
        <Metadata
          metadata={{
            description: dataset.description,
            created_date: dataset.created_date,
            updated_date: dataset.updated_date,
            n_designs: total,
            n_columns: dataset.n_columns,
            ...(metadata ?? {}),
          }}
        />
      )}
    </div>
  );
}

/**
 * The rows, virtualised. The table model gives the columns, their headers and
 * the sort state; the row order is one index array sorted over the raw
 * values, so that 100,000 rows cost no per-row objects.
 */
function Rows({ dataset, cols }: { dataset: DatasetDict; cols: Column[] }) {
  const [sorting, setSorting] = useState<SortingState>([]);
  const columns = useMemo<ColumnDef<Row>[]>(
    () =>
      cols.map(
        (col) =>
          ({
            id: String(col.index),
            header: col.name,
            meta: col.role,
            accessorFn: (r: Row) => r[col.index],
            size: col.id === 0 ? 80 : 130,
          }) satisfies ColumnDef<Row>,
      ),
    [cols],
  );
  const table = useReactTable({
    data: dataset.data as Row[],
    columns,
    state: { sorting },
    onSortingChange: setSorting,
    manualSorting: true,
    getCoreRowModel: getCoreRowModel(),
  });
  const order = useMemo(() => sortedOrder(dataset.data, sorting), [dataset, sorting]);
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({
    count: order.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 20,
  });
  const headers = table.getHeaderGroups()[0].headers;
  const width = table.getTotalSize();

  return (
    <div className="table-scroll" ref={scroller} data-testid="dataset-table" data-rows={order.length}>
      <div className="vt" style={{ width }} role="table" aria-rowcount={order.length}>
        <div className="vt-head" role="row">
          {headers.map((h, i) => (
            <div
              key={h.id}
              className={`vt-cell th ${cols[i].id === 0 ? 'frozen' : ''}`}
              role="columnheader"
              style={{ width: h.getSize() }}
              onClick={h.column.getToggleSortingHandler()}
              title={String(h.column.columnDef.meta ?? '')}
            >
              {flexRender(h.column.columnDef.header, h.getContext())}
              <span className="role">{String(h.column.columnDef.meta ?? '')}</span>
              <SortMark dir={h.column.getIsSorted()} />
            </div>
          ))}
        </div>
        <div style={{ height: virtual.getTotalSize(), position: 'relative' }}>
          {virtual.getVirtualItems().map((v) => {
            const row = dataset.data[order[v.index]];
            return (
              <div
                key={v.index}
                className="vt-row"
                role="row"
                style={{ transform: `translateY(${v.start}px)`, height: ROW_HEIGHT }}
              >
                {headers.map((h, i) => (
                  <div key={h.id} className={`vt-cell ${cols[i].id === 0 ? 'frozen' : ''}`} role="cell" style={{ width: h.getSize() }} title={String(row[cols[i].index] ?? '')}>
                    {fmt(row[cols[i].index])}
                  </div>
                ))}
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}

const isWhole = (v: unknown): v is DatasetDict => !!v && typeof v === 'object' && Array.isArray((v as DatasetDict).data);

/**
 * The rows of a dataset the service holds, read in pages as they scroll into
 * view; sorting is the service's, so a million rows cost what is on screen.
 */
function PagedRows({ dataset, cols, total, source }: { dataset: DatasetDict; cols: Column[]; total: number; source: DatasetSource }) {
  const [sort, setSort] = useState<{ col: number; desc: boolean } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const pages = useMemo(() => new RowPages(total, sort ? [] : (dataset.data as Row[])), [total, dataset, sort]);
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({
    count: total,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 20,
  });
  const items = virtual.getVirtualItems();
  const first = items[0]?.index ?? 0;
  const last = items[items.length - 1]?.index ?? 0;

  useEffect(() => {
    const want = pages.missing(first, last);
    if (!want.length) return;
    let sent = false;
    const t = setTimeout(() => {
      sent = true;
      for (const page of want) {
        const by = sort ? (cols[sort.col].id === 0 ? 'design_id' : cols[sort.col].name) : undefined;
        getRows(source.workflowId, source.nodeId, source.outputKey, {
          offset: page * PAGE_ROWS,
          limit: PAGE_ROWS,
          sort: by,
          direction: sort?.desc ? 'desc' : 'asc',
        }).then(
          (r) => {
            if (isWhole(r.data)) pages.put(page, r.data.data as Row[]);
            redraw();
          },
          (e) => {
            pages.forget(page);
            setError(messageOf(e));
          },
        );
      }
      // A fling through the rows asks only for where it stops.
    }, 60);
    return () => {
      clearTimeout(t);
      if (!sent) for (const p of want) pages.forget(p);
    };
  }, [pages, first, last, sort, cols, source]);

  const widths = cols.map((c) => (c.id === 0 ? 80 : 130));
  const width = widths.reduce((a, b) => a + b, 0);
  const toggle = (i: number) =>
    setSort((s) => (!s || s.col !== i ? { col: i, desc: false } : !s.desc ? { col: i, desc: true } : null));

  return (
    <>
      {error && <div className="banner error" role="alert">{error}</div>}
      <div className="table-scroll" ref={scroller} data-testid="dataset-table" data-rows={total}>
        <div className="vt" style={{ width }} role="table" aria-rowcount={total}>
          <div className="vt-head" role="row">
            {cols.map((c, i) => (
              <div
                key={c.index}
                className={`vt-cell th ${c.id === 0 ? 'frozen' : ''}`}
                role="columnheader"
                style={{ width: widths[i] }}
                onClick={() => toggle(i)}
                title={c.role}
              >
                {c.name}
                <span className="role">{c.role}</span>
                <SortMark dir={sort?.col === i ? (sort.desc ? 'desc' : 'asc') : false} />
              </div>
            ))}
          </div>
          <div style={{ height: virtual.getTotalSize(), position: 'relative' }}>
            {items.map((v) => {
              const row = pages.row(v.index);
              return (
                <div key={v.index} className="vt-row" role="row" style={{ transform: `translateY(${v.start}px)`, height: ROW_HEIGHT }}>
                  {cols.map((c, i) => (
                    <div key={c.index} className={`vt-cell ${c.id === 0 ? 'frozen' : ''} ${row ? '' : 'loading'}`} role="cell" style={{ width: widths[i] }}>
                      {row ? fmt(row[c.index]) : '…'}
                    </div>
                  ))}
                </div>
              );
            })}
          </div>
        </div>
      </div>
    </>
  );
}

function SortMark({ dir }: { dir: false | 'asc' | 'desc' }) {
  if (!dir) return null;
  const Icon = dir === 'asc' ? ArrowUp : ArrowDown;
  return <Icon size={12} aria-label={dir === 'asc' ? 'ascending' : 'descending'} className="sort-mark" />;
}

function Parameters({ params }: { params: DatasetParameter[] }) {
  return (
    <div className="table-scroll">
      <table className="small-table">
        <thead>
          <tr>
            <th>id</th>
            <th>name</th>
            <th>role</th>
            <th>lower</th>
            <th>upper</th>
          </tr>
        </thead>
        <tbody>
          {params.map((p) => (
            <tr key={p.id}>
              <td>{p.id}</td>
              <td>{p.name}</td>
              <td>
                <span className={`role-tag ${roleOf(p)}`}>{roleOf(p)}</span>
              </td>
              <td>{fmt(p.lower_bound)}</td>
              <td>{fmt(p.upper_bound)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
