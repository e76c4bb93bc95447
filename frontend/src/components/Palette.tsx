import { useEffect, useMemo, useState } from 'react';
import { api, ok, messageOf, type NodeRegistryInfo } from '../api/client';
import { registryGroups } from '../api/registry';

export const DRAG_TYPE = 'application/x-vz-node-type';

/** The node types, grouped as the registry groups them, with search and tag filters. */
export function Palette({ onAdd }: { onAdd: (nodeType: string) => void }) {
  const [query, setQuery] = useState('');
  const [tags, setTags] = useState<string[]>([]);
  const [groups, setGroups] = useState<Record<string, NodeRegistryInfo[]>>({});
  const [allTags, setAllTags] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const plain = !query && !tags.length;
    const t = setTimeout(() => {
      (plain
        ? registryGroups()
        : ok(api.GET('/noderegistry', { params: { query: { query: query || undefined, tags: tags.length ? tags : undefined } } })).then(
            (g) => g.groups,
          )
      )
        .then((g) => {
          setGroups(g);
          setError(null);
          if (!query && !tags.length) {
            const seen = new Set<string>();
            for (const list of Object.values(g)) for (const n of list) for (const tag of n.tags ?? []) seen.add(tag);
            setAllTags([...seen].sort());
          }
        })
        .catch((e) => setError(messageOf(e)));
    }, plain ? 0 : 150);
    return () => clearTimeout(t);
  }, [query, tags]);

  const entries = useMemo(() => Object.entries(groups), [groups]);
  const toggle = (tag: string) => setTags((t) => (t.includes(tag) ? t.filter((x) => x !== tag) : [...t, tag]));

  return (
    <aside className="palette" aria-label="Node types">
      <input
        type="search"
        placeholder="Search node types"
        aria-label="Search node types"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      {/* Folded by default: with many node types the tags would push them out of view. */}
      <details className="tag-filter" open={tags.length > 0 || undefined}>
        <summary>Filter by tag{tags.length ? ` (${tags.length} on)` : ''}</summary>
        <div className="tags">
          {allTags.map((tag) => (
            <button key={tag} className={`tag ${tags.includes(tag) ? 'on' : ''}`} onClick={() => toggle(tag)}>
              {tag}
            </button>
          ))}
        </div>
      </details>
      {error && <div className="error-text">{error}</div>}
      {entries.length === 0 && !error && <div className="muted">No node type matches.</div>}
      {entries.map(([group, list]) => (
        <section key={group} className="palette-group">
          <h3>{group}</h3>
          {list.map((n) => (
            <div
              key={n.node_type}
              className="palette-item"
              draggable
              tabIndex={0}
              role="button"
              aria-label={`Add ${n.name}`}
              data-node-type={n.node_type}
              title={`${n.description}\nInputs: ${fmtPorts(n.input_schema)}\nOutputs: ${fmtPorts(n.output_schema)}`}
              onDragStart={(e) => {
                e.dataTransfer.setData(DRAG_TYPE, n.node_type);
                e.dataTransfer.effectAllowed = 'copy';
              }}
              onDoubleClick={() => onAdd(n.node_type)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' || e.key === ' ') {
                  e.preventDefault();
                  onAdd(n.node_type);
                }
              }}
            >
              <div className="palette-name">{n.name}</div>
              <div className="palette-desc">{n.description}</div>
            </div>
          ))}
        </section>
      ))}
    </aside>
  );
}

function fmtPorts(s: Record<string, string> | undefined) {
  const e = Object.entries(s ?? {});
  return e.length ? e.map(([k, t]) => `${k}: ${t}`).join(', ') : 'none';
}
