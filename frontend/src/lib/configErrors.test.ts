import { describe, expect, it } from 'vitest';
import { configErrors } from './configErrors';

const fields = ['z_threshold', 'confidence', 'method', 'columns'];

describe('configErrors', () => {
  it.each([
    [
      'Failed to update node config: 2 validation errors for OutlierDetectionConfig\nz_threshold\n  Input should be greater than 0\nconfidence\n  Input should be a valid number, unable to parse string as a number',
      [
        { field: 'z_threshold', text: 'Z threshold must be greater than 0' },
        { field: 'confidence', text: 'Confidence must be a number' },
      ],
    ],
    [
      '1 validation error for OutlierDetectionConfig\nmethod\n  Input should be \'zscore\', \'iqr\' or \'mahalanobis\'',
      [{ field: 'method', text: "Method must be 'zscore', 'iqr' or 'mahalanobis'" }],
    ],
    ['1 validation error for X\ncolumns.2\n  Input should be a valid string', [{ field: 'columns', text: 'Columns must be a text' }]],
    ['1 validation error for X\n(record)\n  Value error, x and y must differ', [{ field: null, text: 'x and y must differ' }]],
    // Not a record dump: whole, at the one field it names.
    ['Unknown column in columns: "q"', [{ field: 'columns', text: 'Unknown column in columns: "q"' }]],
    ['Something broke', [{ field: null, text: 'Something broke' }]],
  ])('%s', (message, expected) => {
    expect(configErrors(message, fields)).toEqual(expected);
  });
});
