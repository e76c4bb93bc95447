import { describe, expect, it } from 'vitest';
import { fieldsNamed, hiddenFields, modeFields, prepareSchema } from './schemaForm';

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

describe('modeFields', () => {
  const schema = {
    $defs: { M: { enum: ['zscore', 'iqr', 'mahalanobis'] }, P: { enum: ['scatter', 'histogram', 'pareto_front'] } },
    properties: {
      method: { $ref: '#/$defs/M' },
      plot: { $ref: '#/$defs/P' },
      z_threshold: { type: 'number', description: 'zscore: how many deviations' },
      robust: { type: 'boolean', description: 'mahalanobis: robust estimate' },
      x: { description: 'Parameter on the x axis (scatter, histogram)' },
      minimize_x: { type: 'boolean', description: 'pareto_front: whether x is minimised' },
      missing: { type: 'boolean', description: 'Whether a design (with NaN) counts' },
      name: { type: 'string', description: 'Human-readable node name' },
    },
  };
  it('finds the mode of each field and hides the others', () => {
    const rules = modeFields(schema);
    expect(rules).toEqual({
      z_threshold: { field: 'method', values: ['zscore'] },
      robust: { field: 'method', values: ['mahalanobis'] },
      x: { field: 'plot', values: ['scatter', 'histogram'] },
      minimize_x: { field: 'plot', values: ['pareto_front'] },
    });
    expect(hiddenFields(rules, { method: 'iqr', plot: 'histogram' }).sort()).toEqual(['minimize_x', 'robust', 'z_threshold']);
  });
});
