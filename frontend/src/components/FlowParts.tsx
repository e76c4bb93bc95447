import { memo } from 'react';
import {
  BaseEdge,
  EdgeLabelRenderer,
  getBezierPath,
  Handle,
  Position,
  type EdgeProps,
  type NodeProps,
  type Node,
  type Edge,
} from '@xyflow/react';
import type { EdgeData, NodeData } from '../lib/mapping';
import { formatSeconds } from '../lib/events';

export type VzNodeData = NodeData & { notice?: string | null; onRun?: (id: string) => void; onOpen?: (id: string) => void };
export type VzNode = Node<VzNodeData, 'vz'>;
export type VzEdge = Edge<EdgeData, 'vz'>;

const PORT_TOP = 58;
const PORT_STEP = 22;

/** A workflow node: its name and type, status, ports, time and error. */
export const NodeView = memo(function NodeView({ id, data, selected }: NodeProps<VzNode>) {
  const rows = Math.max(data.inputs.length, data.outputs.length, 1);
  return (
    <div
      className={`vz-node status-${data.status} ${selected ? 'selected' : ''}`}
      data-testid={`node-${data.nodeType}`}
      data-status={data.status}
      style={{ minHeight: PORT_TOP + rows * PORT_STEP + 28 }}
    >
      <div className="vz-node-head">
        <span className="vz-node-type">{data.typeName}</span>
        <span
          className={`badge status-${data.notRun ? 'notrun' : data.status}`}
          data-testid="node-status"
          title={data.notRun ? 'The run failed before this node could start' : undefined}
        >
          {data.notRun ? 'not run' : data.status}
        </span>
      </div>
      <div className="vz-node-name" title={data.nodeId}>
        {data.name}
      </div>
      {data.inputs.map((p, i) => (
        <div key={`in-${p.key}`} className="port in" style={{ top: PORT_TOP + i * PORT_STEP }}>
          <Handle type="target" position={Position.Left} id={p.key} className="handle" data-port={p.key} />
          <span title={p.type}>{p.key}</span>
          <span className="port-type">{p.type}</span>
        </div>
      ))}
      {data.outputs.map((p, i) => (
        <div key={`out-${p.key}`} className="port out" style={{ top: PORT_TOP + i * PORT_STEP }}>
          <span className="port-type">{p.type}</span>
          <span title={p.type}>{p.key}</span>
          <Handle type="source" position={Position.Right} id={p.key} className="handle" data-port={p.key} />
        </div>
      ))}
      <div className="vz-node-foot">
        <span className="muted">{data.executionTime !== null ? formatSeconds(data.executionTime) : ''}</span>
        <span className="node-actions">
          <button className="icon nodrag" title="Run this node" aria-label="Run node" onClick={() => data.onRun?.(id)}>
            ▶
          </button>
          <button
            className="icon nodrag"
            title="Open outputs"
            aria-label="Open outputs"
            disabled={!data.hasOutputs}
            onClick={() => data.onOpen?.(id)}
          >
            {/* Drawn, not a font glyph: every system shows it. */}
            <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
              <rect x="1.5" y="4.5" width="10" height="10" rx="1.5" fill="none" stroke="currentColor" strokeWidth="1.5" />
              <path d="M5 2.5h7a1.5 1.5 0 0 1 1.5 1.5v7" fill="none" stroke="currentColor" strokeWidth="1.5" />
            </svg>
          </button>
        </span>
      </div>
      {data.error && (
        <div className="vz-node-error" role="alert" data-testid="node-error">
          {data.error}
        </div>
      )}
      {data.notice && (
        <div className="vz-node-notice" role="alert" data-testid="node-notice">
          {data.notice}
        </div>
      )}
    </div>
  );
});

/** A connection, with the validator's warnings and hints as its label. */
export const EdgeView = memo(function EdgeView(props: EdgeProps<VzEdge>) {
  const [path, labelX, labelY] = getBezierPath(props);
  const notes = props.data?.notes ?? [];
  return (
    <>
      <BaseEdge id={props.id} path={path} markerEnd={props.markerEnd} style={props.style} className={notes.length ? 'edge-noted' : ''} />
      {notes.length > 0 && (
        <EdgeLabelRenderer>
          <div
            className="edge-label nopan"
            data-testid="edge-note"
            style={{ transform: `translate(-50%, -50%) translate(${labelX}px,${labelY}px)` }}
            title={notes.join('\n')}
          >
            ⚠ {notes[0]}
            {notes.length > 1 ? ` (+${notes.length - 1})` : ''}
          </div>
        </EdgeLabelRenderer>
      )}
    </>
  );
});

export const nodeTypes = { vz: NodeView };
export const edgeTypes = { vz: EdgeView };
