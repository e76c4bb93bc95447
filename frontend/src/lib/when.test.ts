import { expect, it } from 'vitest';
import { relativeTime } from './when';

const now = new Date(2026, 11, 16, 14, 0, 0);

it.each([
  ['2026-12-16T13:59:30.123456', 'just now'],
  ['2026-12-16T13:55:00', '5 min ago'],
  ['2026-12-16T10:40:00', '3 h ago'],
  ['2026-12-15T23:30:00', 'yesterday'],
  ['2026-12-12T09:00:00', '4 days ago'],
  ['not a date', 'not a date'],
])('%s reads %j', (iso, text) => expect(relativeTime(iso, now)).toBe(text));

it('gives the date of anything older than a week', () => {
  expect(relativeTime('2026-11-02T09:00:00', now)).toMatch(/2026/);
});
