import { useState, type FormEvent } from 'react';
import type { Session } from '../session';
import { FormError } from './FormError';

export function Login({ session }: { session: Session }) {
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    const r = await session.login(password);
    setBusy(false);
    if (r !== 'ok') setError(r);
  };

  return (
    <main className="login">
      <form className="login-card" onSubmit={submit}>
        <img src="/icon.png" alt="" width={56} height={56} className="login-logo" />
        <h1>Tessary</h1>
        <p className="muted">Decentralized file sync. Sign in to this node's dashboard.</p>
        <label htmlFor="login-password">Password</label>
        <input
          id="login-password"
          data-testid="login-password"
          type="password"
          autoComplete="current-password"
          autoFocus
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <p className="hint">A new node has no password yet: leave it empty.</p>
        <FormError message={error} testId="login-error" />
        <button type="submit" className="btn primary block" data-testid="login-submit" disabled={busy}>
          {busy ? 'Signing in…' : 'Sign in'}
        </button>
      </form>
    </main>
  );
}
