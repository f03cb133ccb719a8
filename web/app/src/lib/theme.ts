// Light or dark: the system's choice unless the operator picked one (kept in this browser).
import { Store } from './store';

export type Theme = 'light' | 'dark';

function systemTheme(): Theme {
  return typeof matchMedia !== 'undefined' && matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}

function stored(): Theme | null {
  try {
    const value = localStorage.getItem('tc-theme');
    return value === 'light' || value === 'dark' ? value : null;
  } catch {
    return null;
  }
}

export const theme = new Store<Theme>(stored() ?? systemTheme());

export function toggleTheme() {
  const next: Theme = theme.get() === 'dark' ? 'light' : 'dark';
  try {
    localStorage.setItem('tc-theme', next);
  } catch {
    /* not kept across loads then */
  }
  document.documentElement.dataset.theme = next;
  theme.set(next);
}

if (typeof window !== 'undefined' && typeof matchMedia !== 'undefined') {
  matchMedia('(prefers-color-scheme: dark)').addEventListener?.('change', () => {
    if (!stored()) theme.set(systemTheme());
  });
}
