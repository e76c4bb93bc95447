import { useMemo, useRef, useState } from 'react';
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

type Row = (number | null)[];

const ROW_HEIGHT = 26;

function fmt(v: number | null | undefined): string {
  if (v === null || v === undefined) return '—';
  if (Number.isInteger(v)) return String(v);
  const a = Math.abs(v);
  return a !== 0 && (a < 1e-3 || a >= 1e6) ? v.toExponential(4) : String(Number(v.toPrecision(6)));
}


/** A dataset: its summary, its parameters with their roles, and every row in a virtualised table. */
export function DatasetView({ dataset, metadata }: { dataset: DatasetDict; metadata: Record<string, unknown> | null }) {
  const [tab, setTab] = useState<'rows' | 'parameters' | 'metadata'>('rows');
  const cols = useMemo(() => columnsOf(dataset), [dataset]);
  const s = useMemo(() => summarize(dataset), [dataset]);

  return (
    <div className="dataset" data-testid="dataset">
      <div className="dataset-summary" data-testid="dataset-summary">
        <strong>{dataset.name}</strong>
        <span>{s.designs.toLocaleString('en')} designs</span>
        <span>{s.variables} variables</span>
        <span>{s.evaluations} evaluations</span>
        <span>{s.objectives} objectives</span>
        <span>{s.constraints} constraints</span>
        <span>{s.complete.toLocaleString('en')} complete</span>
        <span className="dataset-actions">
          {(['rows', 'parameters', 'metadata'] as const).map((t) => (
            <button key={t} className={`tab ${tab === t ? 'active' : ''}`} onClick={() => setTab(t)}>
              {t}
            </button>
          ))}
          <button
            title="Every row and column, numbers at full precision"
            onClick={() => downloadText(fileNameOf(dataset.name, 'csv'), datasetToCsv(dataset), 'text/csv')}
          >
            Download CSV
          </button>
        </span>
      </div>
      {tab === 'rows' && <Rows dataset={dataset} cols={cols} />}
      {tab === 'parameters' && <Parameters params={dataset.registry.parameters} />}
      {tab === 'metadata' && (
        <Metadata
          metadata={{
            description: dataset.description,
            created_date: dataset.created_date,
            updated_date: dataset.updated_date,
            n_designs: dataset.n_designs,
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
              {{ asc: ' ▲', desc: ' ▼' }[h.column.getIsSorted() as string] ?? ''}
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
