import { describe, expect, it } from 'vitest';
import {
  connectionRequest,
  edgeNotes,
  parseLayout,
  refusal,
  requestKey,
  serializeLayout,
  toFlowEdge,
  toFlowNode,
  unplaced,
} from './mapping';
import type { ConnectionValidationResponse, NodeRegistryInfo, NodeResponse } from '../api/client';

const info = {
  node_type: 'bounds_filter',
  name: 'Bounds Filter',
  description: '',
  group: 'Filtering',
  version: '1.0.0',
  tags: [],
  input_schema: { dataset: 'DataSet' },
  output_schema: { output: 'DataSet' },
  base_config_schema: {},
  node_config_schema: {},
} as NodeRegistryInfo;

const node: NodeResponse = {
  node_id: 'node_1',
  node_type: 'bounds_filter',
  name: 'Keep the box',
  status: 'failed',
  error_message: "Parameter 'x9' not found",
  execution_time: 0.25,
  has_outputs: false,
  cache_enabled: true,
  config: {},
};

describe('graph from the service records', () => {
  it('gives a node the ports its type declares and the state the service reports', () => {
    const n = toFlowNode(node, info, { x: 5, y: 6 });
    expect(n.data.inputs).toEqual([{ key: 'dataset', type: 'DataSet' }]);
    expect(n.data.outputs).toEqual([{ key: 'output', type: 'DataSet' }]);
    expect(n.data).toMatchObject({ status: 'failed', error: "Parameter 'x9' not found", executionTime: 0.25, typeName: 'Bounds Filter' });
  });

  it('keeps a node of an unregistered type, without ports', () => {
    const n = toFlowNode({ ...node, node_type: 'unknown' }, undefined, { x: 0, y: 0 });
    expect(n.data.inputs).toEqual([]);
    expect(n.data.typeName).toBe('unknown');
  });

  it('joins an edge to the handles named by the port keys, with the service defaults for absent keys', () => {
    const e = toFlowEdge({ source_node_id: 'a', target_node_id: 'b' });
    expect(e).toMatchObject({ source: 'a', target: 'b', sourceHandle: 'output', targetHandle: 'dataset' });
    expect(e.id).toBe(requestKey({ source_node_id: 'a', target_node_id: 'b', source_output_key: 'output', target_input_key: 'dataset' }));
  });

  it('asks for the connection a drag describes', () => {
    expect(connectionRequest({ source: 'a', sourceHandle: 'figure', target: 'b', targetHandle: 'dataset' })).toEqual({
      source_node_id: 'a',
      target_node_id: 'b',
      source_output_key: 'figure',
      target_input_key: 'dataset',
    });
    expect(connectionRequest({ source: 'a', target: null })).toBeNull();
  });
});

describe('validation results', () => {
  const issue = (severity: 'error' | 'warning' | 'info', message: string) => ({ severity, code: 'X', message, details: null });

  it('refuses with the service messages of the errors', () => {
    const v: ConnectionValidationResponse = {
      is_valid: false,
      issues: [issue('error', 'Type mismatch'), issue('warning', 'Lossy')],
      errors: [issue('error', 'Type mismatch')],
      warnings: [issue('warning', 'Lossy')],
    };
    expect(refusal(v)).toBe('Type mismatch');
  });

  it('shows warnings and hints on the edge, never errors', () => {
    const v: ConnectionValidationResponse = {
      is_valid: true,
      issues: [issue('info', 'Converted from int to float'), issue('warning', 'Columns may be missing')],
      errors: [],
      warnings: [issue('warning', 'Columns may be missing')],
    };
    expect(refusal(v)).toBeNull();
    expect(edgeNotes(v)).toEqual(['Converted from int to float', 'Columns may be missing']);
  });
});

describe('layout record', () => {
  it('reads back what it wrote, positions rounded, removed nodes left out', () => {
    const text = serializeLayout([{ id: 'a', position: { x: 10.4, y: 20.6 } }], { x: 1, y: 2, zoom: 0.5 });
    expect(parseLayout(text)).toEqual({ positions: { a: { x: 10, y: 21 } }, viewport: { x: 1, y: 2, zoom: 0.5 } });
  });

  it('treats a damaged or foreign record as empty rather than failing', () => {
    expect(parseLayout('{not json')).toEqual({ positions: {}, viewport: null });
    expect(parseLayout('[1,2]')).toEqual({ positions: {}, viewport: null });
    expect(parseLayout('{"positions":{"a":{"x":"1","y":2},"b":{"x":3,"y":4}},"viewport":{"x":0,"y":0,"zoom":0}}')).toEqual({
      positions: { b: { x: 3, y: 4 } },
      viewport: null,
    });
  });

  it('lists the nodes that still need a place', () => {
    expect(unplaced(['a', 'b'], parseLayout('{"positions":{"a":{"x":0,"y":0}}}'))).toEqual(['b']);
  });
});
