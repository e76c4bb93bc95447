import { Unplug } from 'lucide-react';
import type { NodeResponse } from '../api/client';
import { useEditor } from './store';

/**
 * Each input of the node with what feeds it, and a choice of any other node's
 * output to feed it: connecting from the keyboard, without dragging.
 */
export function PortConnections({ node }: { node: NodeResponse }) {
  const info = useEditor((s) => s.registry[node.node_type]);
  const nodes = useEditor((s) => s.nodes);
  const edges = useEditor((s) => s.edges);
  const connect = useEditor((s) => s.connect);
  const disconnect = useEditor((s) => s.disconnect);
  const inputs = Object.entries(info?.input_schema ?? {});
  if (!inputs.length) return null;
  const sources = nodes.filter((n) => n.id !== node.node_id).flatMap((n) => n.data.outputs.map((p) => ({ node: n, port: p })));
  return (
    <section className="ports" aria-label="Inputs">
      <h3>Inputs</h3>
      {inputs.map(([key, type]) => {
        const feeding = edges.filter((e) => e.target === node.node_id && e.targetHandle === key);
        const label = `Connect ${key} from`;
        return (
          <div key={key} className="port-row">
            <span className="port-key" title={type}>
              {key} <span className="port-type">{type}</span>
            </span>
            {feeding.map((e) => (
              <span key={e.id} className="port-source">
                {nodes.find((n) => n.id === e.source)?.data.name ?? e.source} · {e.sourceHandle}
                <button className="icon" aria-label={`Disconnect ${key}`} title="Remove this connection" onClick={() => void disconnect([e])}>
                  <Unplug size={13} aria-hidden="true" />
                </button>
              </span>
            ))}
            <select
              aria-label={label}
              value=""
              onChange={(e) => {
                const [src, port] = JSON.parse(e.target.value) as [string, string];
                void connect({ source_node_id: src, source_output_key: port, target_node_id: node.node_id, target_input_key: key });
              }}
            >
              <option value="">{feeding.length ? 'Add a source…' : 'Connect from…'}</option>
              {sources.map(({ node: n, port }) => (
                <option key={`${n.id}:${port.key}`} value={JSON.stringify([n.id, port.key])}>
                  {n.data.name} · {port.key} ({port.type})
                </option>
              ))}
            </select>
          </div>
        );
      })}
    </section>
  );
}
