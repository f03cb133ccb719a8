// The shell: sign-in, the navigation, the theme, and the screen of the current path.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api, client, onUnauthorized } from './api/endpoints';
import { ApiError, tokenStore } from './api/client';
import type { AuthModeResponse } from './api/types.gen';
import { currentPath, mayLeave, navigate, setLeaveQuestion } from './lib/router';
import { useStore } from './lib/store';
import { theme, toggleTheme } from './lib/theme';
import { ConfirmDialog, confirmAction, dismissWhere, Spinner, Toasts, toast } from './ui/feedback';
import { SignIn } from './pages/sign-in';

interface Screen {
  path: string;
  label: string;
  icon: string;
  load?: () => Promise<{ default: ComponentType }>;
}

// Each screen is its own chunk: the first paint needs only the shell.
export const SCREENS: Screen[] = [
  { path: '/', label: 'Overview', icon: '◎', load: () => import('./pages/overview') },
  { path: '/provider', label: 'Provider', icon: '◈', load: () => import('./pages/provider') },
  { path: '/channels', label: 'Channels', icon: '✉', load: () => import('./pages/channels') },
  { path: '/config', label: 'Configuration', icon: '{}', load: () => import('./pages/config') },
  { path: '/history', label: 'History', icon: '↺', load: () => import('./pages/history') },
  { path: '/gateway', label: 'Gateway', icon: '⚙', load: () => import('./pages/gateway') },
  { path: '/files', label: 'Files', icon: '▤', load: () => import('./pages/files') },
  { path: '/terminal', label: 'Terminal', icon: '>_', load: () => import('./pages/terminal') },
];

setLeaveQuestion((what) =>
  confirmAction({
    title: 'Leave without saving?',
    body: <p data-testid="leave-question">{what} Leaving loses it.</p>,
    confirmLabel: 'Leave',
  }),
);

type AuthState = { phase: 'probing' } | { phase: 'signin'; message?: string } | { phase: 'in'; authOff: boolean } | { phase: 'unreachable'; message: string };

export function App() {
  const [auth, setAuth] = useState<AuthState>({ phase: 'probing' });

  const probe = async () => {
    setAuth({ phase: 'probing' });
    const token = tokenStore.get();
    try {
      if (!token) {
        // Answered to anyone: a normal load never shows a refused request in the console.
        const mode = await client.get<AuthModeResponse>('/api/auth/mode', { anonymous: true });
        setAuth(mode.token_required ? { phase: 'signin' } : { phase: 'in', authOff: true });
        return;
      }
      await api.status({ quiet401: true });
      setAuth({ phase: 'in', authOff: false });
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) {
        if (token) tokenStore.set(null);
        setAuth({ phase: 'signin', message: token ? 'Your session token is no longer accepted. Sign in again.' : undefined });
      } else {
        setAuth({ phase: 'unreachable', message: (e as Error).message });
      }
    }
  };

  useEffect(() => {
    onUnauthorized((message) => {
      tokenStore.set(null);
      setAuth((current) => (current.phase === 'in' && current.authOff ? current : { phase: 'signin', message }));
    });
    probe();
  }, []);

  if (auth.phase === 'probing') {
    return (
      <div class="center-screen">
        <Spinner label="Connecting…" />
      </div>
    );
  }
  if (auth.phase === 'unreachable') {
    return (
      <div class="center-screen">
        <div class="card narrow-card">
          <h1>Cannot reach the console</h1>
          <p class="error-text">{auth.message}</p>
          <button class="button primary" onClick={probe}>
            Try again
          </button>
        </div>
      </div>
    );
  }
  if (auth.phase === 'signin') {
    return (
      <>
        <SignIn
          message={auth.message}
          onSignedIn={(token) => {
            tokenStore.set(token);
            setAuth({ phase: 'in', authOff: false });
          }}
        />
        <Toasts />
      </>
    );
  }
  return (
    <Shell
      authOff={auth.authOff}
      onSignOut={async () => {
        if (!(await mayLeave())) return;
        tokenStore.set(null);
        setAuth({ phase: 'signin', message: 'Signed out.' });
      }}
    />
  );
}

function Shell({ authOff, onSignOut }: { authOff: boolean; onSignOut: () => void }) {
  const path = useStore(currentPath);
  const currentTheme = useStore(theme);
  const [menuOpen, setMenuOpen] = useState(false);
  const screen = SCREENS.find((s) => s.path === path) ?? SCREENS.find((s) => path.startsWith(s.path) && s.path !== '/');

  useEffect(() => {
    document.title = `${screen?.label ?? 'Not found'} · Tarnwick Console`;
    setMenuOpen(false);
    // An error is about the screen it came from.
    dismissWhere((t) => t.kind === 'error');
    // Keyboard users land on the screen's heading after a move.
    requestAnimationFrame(() => document.querySelector<HTMLElement>('main h1')?.focus());
  }, [path]);

  return (
    <div class={`layout ${menuOpen ? 'menu-open' : ''}`}>
      <a class="skip-link" href="#main">
        Skip to content
      </a>
      <header class="topbar">
        <button
          class="icon-button menu-button"
          aria-label="Menu"
          aria-expanded={menuOpen}
          aria-controls="nav"
          onClick={() => setMenuOpen(!menuOpen)}
        >
          ☰
        </button>
        <span class="brand">Tarnwick Console</span>
        <span class="topbar-screen">{screen?.label}</span>
      </header>
      <nav id="nav" class="sidebar" aria-label="Screens">
        <div class="sidebar-inner">
          <div class="brand sidebar-brand">Tarnwick Console</div>
          <ul>
            {SCREENS.map((s) => (
              <li key={s.path}>
                {s.load ? (
                  <a
                    href={s.path}
                    class={`nav-link ${screen === s ? 'active' : ''}`}
                    aria-current={screen === s ? 'page' : undefined}
                    onClick={(e) => {
                      if (e.ctrlKey || e.metaKey || e.shiftKey) return;
                      e.preventDefault();
                      // Closed on every choice, the current screen's too (no move happens then).
                      setMenuOpen(false);
                      navigate(s.path);
                    }}
                  >
                    <span class="nav-icon" aria-hidden="true">
                      {s.icon}
                    </span>
                    {s.label}
                  </a>
                ) : (
                  <span class="nav-link disabled" aria-disabled="true" title="Coming in a later version">
                    <span class="nav-icon" aria-hidden="true">
                      {s.icon}
                    </span>
                    {s.label}
                    <span class="badge">soon</span>
                  </span>
                )}
              </li>
            ))}
          </ul>
          <div class="sidebar-foot">
            <button class="button ghost" onClick={toggleTheme} aria-label="Switch theme" data-testid="theme-toggle">
              {currentTheme === 'dark' ? '☀ Light theme' : '☾ Dark theme'}
            </button>
            {authOff ? (
              <span class="muted small">Authentication is off</span>
            ) : (
              <button class="button ghost" onClick={onSignOut}>
                Sign out
              </button>
            )}
          </div>
        </div>
      </nav>
      <main id="main" class="content">
        {screen?.load ? <LazyScreen key={screen.path} load={screen.load} /> : <NotFound />}
      </main>
      <Toasts />
      <ConfirmDialog />
    </div>
  );
}

function LazyScreen({ load }: { load: () => Promise<{ default: ComponentType }> }) {
  const [Component, setComponent] = useState<ComponentType | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    load()
      .then((m) => live && setComponent(() => m.default))
      .catch((e) => {
        if (!live) return;
        setError(String(e?.message ?? e));
        toast('error', `This screen could not be loaded: ${e?.message ?? e}`);
      });
    return () => {
      live = false;
    };
  }, [load]);
  if (error) return <p class="error-text">This screen could not be loaded: {error}</p>;
  if (!Component) return <Spinner label="Loading…" />;
  return <Component />;
}

function NotFound() {
  return (
    <section>
      <h1 tabIndex={-1}>Not found</h1>
      <p>
        There is no screen here. <a href="/" onClick={(e) => (e.preventDefault(), navigate('/'))}>Go to the overview</a>.
      </p>
    </section>
  );
}
