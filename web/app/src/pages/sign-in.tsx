import { useState } from 'preact/hooks';
import { api } from '../api/endpoints';
import { ApiError, tokenStore } from '../api/client';

/** Asks for the console token and checks it against the server before letting the operator in. */
export function SignIn({ message, onSignedIn }: { message?: string; onSignedIn: (token: string) => void }) {
  const [token, setToken] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    const value = token.trim();
    if (!value) {
      setError('Enter the console token.');
      return;
    }
    setBusy(true);
    setError(null);
    tokenStore.set(value);
    try {
      await api.status({ quiet401: true });
      onSignedIn(value);
    } catch (err) {
      tokenStore.set(null);
      setError(err instanceof ApiError && err.status === 401 ? `The token was refused: ${err.message}` : (err as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="center-screen">
      <form class="card narrow-card signin" onSubmit={submit} aria-labelledby="signin-title">
        <h1 id="signin-title">Tarnwick Console</h1>
        <p class="muted">Sign in with the console token (TARNWICK_CONSOLE_API_TOKEN). It is kept for this browser tab only.</p>
        {message && !error && <p class="notice">{message}</p>}
        <label class="field">
          <span class="field-label">Console token</span>
          <input
            type="password"
            name="token"
            autoComplete="current-password"
            autoFocus
            value={token}
            onInput={(e) => setToken((e.target as HTMLInputElement).value)}
            aria-invalid={error ? true : undefined}
            aria-describedby={error ? 'signin-error' : undefined}
          />
        </label>
        {error && (
          <p id="signin-error" class="error-text" role="alert">
            {error}
          </p>
        )}
        <button class="button primary" type="submit" disabled={busy}>
          {busy ? 'Checking…' : 'Sign in'}
        </button>
      </form>
    </div>
  );
}
