// Light or dark: the user's choice ("system" follows the operating system),
// kept in the UI store so that it holds across reloads and browsers.
import { createContext, useCallback, useEffect, useState } from 'react';
import { api } from '../api/client';

export type ThemeChoice = 'system' | 'light' | 'dark';
export type Theme = 'light' | 'dark';

export const THEME_KEY = 'preferences.theme';

export function resolveTheme(choice: ThemeChoice, systemPrefersDark: boolean): Theme {
  if (choice === 'system') return systemPrefersDark ? 'dark' : 'light';
  return choice;
}

/** The choice in a stored text (a JSON string); anything else is "system". */
export function parseThemeChoice(text: string | null | undefined): ThemeChoice {
  try {
    const value: unknown = JSON.parse(text ?? '');
    return value === 'light' || value === 'dark' ? value : 'system';
  } catch {
    return 'system';
  }
}

/** The theme in force, for parts that draw themselves (the canvas). */
export const ThemeContext = createContext<Theme>('light');

const darkQuery = () => window.matchMedia('(prefers-color-scheme: dark)');

/** The stored choice, the theme it gives now, and a way to change the choice. */
export function useTheme(): { choice: ThemeChoice; theme: Theme; choose: (c: ThemeChoice) => void } {
  const [choice, setChoice] = useState<ThemeChoice>('system');
  const [systemDark, setSystemDark] = useState(() => darkQuery().matches);

  useEffect(() => {
    const q = darkQuery();
    const on = (e: MediaQueryListEvent) => setSystemDark(e.matches);
    q.addEventListener('change', on);
    return () => q.removeEventListener('change', on);
  }, []);

  useEffect(() => {
    void api.GET('/ui-store/{key}', { params: { path: { key: THEME_KEY } } }).then((r) => {
      if (r.data) setChoice(parseThemeChoice(r.data.data));
    });
  }, []);

  const theme = resolveTheme(choice, systemDark);
  useEffect(() => {
    document.documentElement.dataset.theme = theme;
  }, [theme]);

  const choose = useCallback((c: ThemeChoice) => {
    setChoice(c);
    const params = { params: { path: { key: THEME_KEY } }, body: { data: JSON.stringify(c) } };
    void api.PUT('/ui-store/{key}', params).then((r) => {
      if (r.response.status === 404) void api.POST('/ui-store/{key}', params);
    });
  }, []);

  return { choice, theme, choose };
}
