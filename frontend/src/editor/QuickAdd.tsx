import { useMemo, useRef, useState } from 'react';
import type { NodeRegistryInfo } from '../api/client';

/**
 * A search of node types at a screen point: type to narrow, arrows to move,
 * Enter to add. Matches names, types, tags and descriptions.
 */
export function QuickAdd({
  x,
  y,
  types,
  title,
  onPick,
  onClose,
}: {
  x: number;
  y: number;
  types: NodeRegistryInfo[];
  title?: string;
  onPick: (nodeType: string) => void;
  onClose: () => void;
}) {
  const [query, setQuery] = useState('');
  const [at, setAt] = useState(0);
  const list = useRef<HTMLUListElement>(null);
  const found = useMemo(() => matching(types, query), [types, query]);
  const pick = (t: string) => {
    onClose();
    onPick(t);
  };
  const key = (e: React.KeyboardEvent) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const next = (at + (e.key === 'ArrowDown' ? 1 : -1) + found.length) % Math.max(found.length, 1);
      setAt(next);
      list.current?.children[next]?.scrollIntoView({ block: 'nearest' });
    } else if (e.key === 'Enter' && found[at]) {
      e.preventDefault();
      pick(found[at].node_type);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
    }
  };
  return (
    <div
      className="quick-add"
      role="dialog"
      aria-label={title ?? 'Add a node'}
      style={{ left: Math.min(x, window.innerWidth - 320), top: Math.min(y, window.innerHeight - 340) }}
      onMouseDown={(e) => e.stopPropagation()}
    >
      {title && <div className="quick-add-title">{title}</div>}
      <input
        autoFocus
        type="search"
        placeholder="Search node types…"
        aria-label="Search node types to add"
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setAt(0);
        }}
        onKeyDown={key}
        onBlur={(e) => {
          if (!e.currentTarget.parentElement?.contains(e.relatedTarget as Node)) onClose();
        }}
      />
      <ul ref={list} role="listbox">
        {found.map((t, i) => (
          <li
            key={t.node_type}
            role="option"
            aria-selected={i === at}
            className={i === at ? 'active' : ''}
            onMouseEnter={() => setAt(i)}
            onMouseDown={(e) => {
              e.preventDefault();
              pick(t.node_type);
            }}
          >
            <span className="palette-name">{t.name}</span>
            <span className="muted small"> {t.group}</span>
          </li>
        ))}
        {!found.length && <li className="muted">No node type matches “{query}”.</li>}
      </ul>
    </div>
  );
}

/** Node types whose name, type, tags or description hold every word of the query; name matches first. */
export function matching(types: NodeRegistryInfo[], query: string): NodeRegistryInfo[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  const score = (t: NodeRegistryInfo) => {
    const name = `${t.name} ${t.node_type}`.toLowerCase();
    const all = `${name} ${(t.tags ?? []).join(' ')} ${t.description}`.toLowerCase();
    if (!words.every((w) => all.includes(w))) return -1;
    return words.filter((w) => name.includes(w)).length;
  };
  return types
    .map((t) => [t, score(t)] as const)
    .filter(([, s]) => s >= 0)
    .sort((a, b) => b[1] - a[1] || a[0].name.localeCompare(b[0].name))
    .map(([t]) => t);
}
