import { describe, expect, it } from 'vitest';
import { checkPoint, fmtNumber, fmtPrediction, fmtR2, isSurrogateValue } from './surrogate';

const inputs = [
  { name: 'x1', lower: -5, upper: 10 },
  { name: 'x2', lower: 0, upper: 15 },
];

describe('prediction form', () => {
  it.each([
    [{ x1: '1', x2: '2.5' }, { x1: 1, x2: 2.5 }],
    [{ x1: ' -1e-3 ', x2: '3,5' }, { x1: -0.001, x2: 3.5 }],
    [{ x1: '.5', x2: '+7' }, { x1: 0.5, x2: 7 }],
  ])('reads %j', (typed, point) => {
    expect(checkPoint(inputs, typed)).toEqual({ ok: true, point, outside: [] });
  });

  it.each([
    [{ x1: '', x2: '1' }, 'x1', /^Enter a value for x1, e\.g\. 2\.5\.$/],
    [{ x1: 'abc', x2: '1' }, 'x1', /x1 must be a number.*"abc" is not one/],
    [{ x1: '1', x2: '1..2' }, 'x2', /x2 must be a number/],
    [{ x1: 'Infinity', x2: '1' }, 'x1', /x1 must be a number/],
    [{ x1: '1e999', x2: '1' }, 'x1', /x1 must be a number/],
    [{ x1: '0x10', x2: '1' }, 'x1', /x1 must be a number/],
  ])('refuses %j with a sentence at its field', (typed, field, message) => {
    const r = checkPoint(inputs, typed);
    expect(r.ok).toBe(false);
    if (!r.ok) {
      expect(Object.keys(r.errors)).toEqual([field]);
      expect(r.errors[field]).toMatch(message);
    }
  });

  it('names the variables outside the training range, and still predicts there', () => {
    expect(checkPoint(inputs, { x1: '10', x2: '15.01' })).toEqual({ ok: true, point: { x1: 10, x2: 15.01 }, outside: ['x2'] });
  });
});

describe('prediction answer', () => {
  it.each([
    [21.627625272729105, 3.878e-7, '21.6276 ± 6.23e−4'],
    [21.627625272729105, null, '21.6276'],
    [-3, 4, '−3 ± 2'],
    [1, -1e-18, '1 ± 0'],
  ])('%d with variance %j reads %j', (mean, variance, text) => expect(fmtPrediction(mean, variance)).toBe(text));
});

it('knows a trained surrogate from other outputs', () => {
  expect(isSurrogateValue({ type: 'SurrogateModel', model: 'kriging' })).toBe(true);
  expect(isSurrogateValue({ type: 'DataSet' })).toBe(false);
  expect(isSurrogateValue(null)).toBe(false);
});

it.each([
  [1e-10, '1e−10'],
  [1.5e-7, '1.5e−7'],
  [-2.5e9, '−2.5e+9'],
  [19541.15486906767, '19540'],
])('%d reads %j', (v, text) => expect(fmtNumber(v)).toBe(text));

it.each([
  [0.9999999981846246, '1 − 1.82e−9'],
  [0.992676, '0.9927'],
  [1, '1'],
  [-0.25, '−0.25'],
])('R² %d reads %j', (r2, text) => expect(fmtR2(r2)).toBe(text));
