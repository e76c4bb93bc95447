import { describe, expect, it } from 'vitest';
import { fieldsNamed, prepareSchema } from './schemaForm';

describe('configuration schema for the form', () => {
  it('turns an optional value into one nullable field, keeping its default and description', () => {
    const s = prepareSchema({
      properties: { run_id: { anyOf: [{ type: 'integer' }, { type: 'null' }], default: null, description: 'The run', title: 'Run Id' } },
    }) as { properties: { run_id: Record<string, unknown> } };
    expect(s.properties.run_id).toEqual({ type: ['integer', 'null'], default: null, description: 'The run', title: 'Run Id' });
  });

  it('keeps the item schema of an optional list', () => {
    const s = prepareSchema({ anyOf: [{ type: 'array', items: { $ref: '#/$defs/B' } }, { type: 'null' }], default: [] }) as Record<string, unknown>;
    expect(s).toEqual({ type: ['array', 'null'], items: { $ref: '#/$defs/B' }, default: [] });
  });

  it('shows numeric bounds in the description', () => {
    const s = prepareSchema({ type: 'integer', minimum: 0, maximum: 1000, description: 'Bins' }) as Record<string, unknown>;
    expect(s.description).toBe('Bins (≥ 0, ≤ 1000)');
  });

  it('finds the fields a service message names', () => {
    const schema = { properties: { bins: {}, x: {}, name: {} } };
    expect(fieldsNamed("Failed to update node config: bins: must be at most 1000", schema)).toEqual(['bins']);
    expect(fieldsNamed('Failed to update node config: bad value', schema)).toEqual([]);
  });
});
