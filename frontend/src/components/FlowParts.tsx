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
import { Play, SquareArrowOutUpRight, TriangleAlert } from 'lucide-react';
import type { EdgeData, NodeData } from '../lib/mapping';
import { formatSeconds } from '../lib/events';
import { useEditor } from '../editor/store';

export type VzNode = Node<NodeData, 'vz'>;
export type VzEdge = Edge<EdgeData, 'vz'>;

const PORT_TOP = 58;
const PORT_STEP = 22;

/** A workflow node: its name and type, status, ports, time and error. */
export const NodeView = memo(function NodeView({ id, data, selected }: NodeProps<VzNode>) {
  const rows = Math.max(data.inputs.length, data.outputs.length, 1);
  const notice = useEditor((s) => s.notices[id]);
  const outdated = useEditor((s) => Boolean(s.outdated[id]));
  const runNode = useEditor((s) => s.runNode);
  const openOutputs = useEditor((s) => s.openOutputs);
  const badge = data.notRun
    ? { cls: 'notrun', text: 'not run', title: 'The run failed before this node could start' }
    : outdated && data.status !== 'running'
      ? { cls: 'outdated', text: 'out of date', title: 'The configuration changed since these outputs were made: run again' }
      : { cls: data.status, text: data.status, title: undefined };
  return (
    <div
      className={`vz-node status-${data.status} ${selected ? 'selected' : ''}`}
      data-testid={`node-${data.nodeType}`}
      data-status={data.status}
      style={{ minHeight: PORT_TOP + rows * PORT_STEP + 28 }}
    >
      <div className="vz-node-head">
        <span className="vz-node-type">{data.typeName}</span>
        <span className={`badge status-${badge.cls}`} data-testid="node-status" title={badge.title}>
          {badge.text}
        </span>
      </div>
      <div className="vz-node-name" title={data.nodeId}>
        {data.name}
      </div>
      {data.inputs.map((p, i) => (
        <div key={`in-${p.key}`} className="port in" style={{ top: PORT_TOP + i * PORT_STEP }}>
          <Handle type="target" position={Position.Left} id={p.key} className="handle" data-port={p.key} />
          <span title={p.type}>{p.key}</span>
          <span className="port-type" title={p.type}>{p.type}</span>
        </div>
      ))}
      {data.outputs.map((p, i) => (
        <div key={`out-${p.key}`} className="port out" style={{ top: PORT_TOP + i * PORT_STEP }}>
          <span className="port-type" title={p.type}>{p.type}</span>
          <span title={p.type}>{p.key}</span>
          <Handle type="source" position={Position.Right} id={p.key} className="handle" data-port={p.key} />
        </div>
      ))}
      <div className="vz-node-foot">
        <span className="muted">{data.executionTime !== null ? formatSeconds(data.executionTime) : ''}</span>
        <span className="node-actions">
          <button className="icon nodrag" title="Run this node" aria-label="Run node" onClick={() => void runNode(id)}>
            <Play size={12} aria-hidden="true" />
          </button>
          <button
            className="icon nodrag"
            title="Open outputs"
            aria-label="Open outputs"
            disabled={!data.hasOutputs}
            onClick={() => openOutputs(id)}
          >
            <SquareArrowOutUpRight size={12} aria-hidden="true" />
          </button>
        </span>
      </div>
      {data.error && (
        <div className="vz-node-error" role="alert" data-testid="node-error">
          {data.error}
        </div>
      )}
      {notice && (
        <div className="vz-node-notice" role="alert" data-testid="node-notice">
          {notice}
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
            <TriangleAlert size={11} aria-hidden="true" /> {notes[0]}
            {notes.length > 1 ? ` (+${notes.length - 1})` : ''}
          </div>
        </EdgeLabelRenderer>
      )}
    </>
  );
});

export const nodeTypes = { vz: NodeView };
export const edgeTypes = { vz: EdgeView };
