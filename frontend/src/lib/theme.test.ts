import { describe, expect, it } from 'vitest';
import { parseThemeChoice, resolveTheme } from './theme';

describe('theme', () => {
  it('follows the system unless a theme was chosen', () => {
    expect(resolveTheme('system', true)).toBe('dark');
    expect(resolveTheme('system', false)).toBe('light');
    expect(resolveTheme('light', true)).toBe('light');
    expect(resolveTheme('dark', false)).toBe('dark');
  });
  it('reads a stored choice, and anything else as the system choice', () => {
    expect(parseThemeChoice('"dark"')).toBe('dark');
    expect(parseThemeChoice('"light"')).toBe('light');
    for (const text of ['"system"', '"blue"', 'dark', '', null, undefined, '{"theme":"dark"}'])
      expect(parseThemeChoice(text)).toBe('system');
  });
});
