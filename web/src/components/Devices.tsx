import { useEffect, useRef, useState, type FormEvent } from 'react';
import { ApiError, failureText } from '../api';
import { useApp } from '../context';
import { deviceKind, formatCountdown } from '../format';
import { sortedPeers } from '../store';
import { FormError } from './FormError';
import { DeviceIcon } from './Icons';

function PinBroadcast() {
  const { api } = useApp();
  const [pin, setPin] = useState<string | null>(null);
  const [expiresAt, setExpiresAt] = useState(0);
  const [now, setNow] = useState(() => Date.now() / 1000);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!pin) return;
    const t = setInterval(() => setNow(Date.now() / 1000), 1000);
    return () => clearInterval(t);
  }, [pin]);

  const left = Math.max(0, Math.floor(expiresAt - now));
  useEffect(() => {
    if (pin && left <= 0) setPin(null);
  }, [pin, left]);

  const generate = async () => {
    setBusy(true);
    setError('');
    try {
      const r = await api.request<{ pin?: unknown; expiresAt?: unknown }>('POST', '/api/devices/generate-pin');
      const p = r?.pin;
      if (p === undefined || p === null || p === '') throw new Error('no pin');
      setPin(String(p));
      setExpiresAt(typeof r?.expiresAt === 'number' ? r.expiresAt : Date.now() / 1000 + 300);
      setNow(Date.now() / 1000);
    } catch (e) {
      setPin(null);
      setError(e instanceof ApiError && e.detail ? e.detail : 'Failed to generate PIN');
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="card pair-card">
      <h2>Let another device pair with this one</h2>
      <p className="muted">Broadcast a one-time PIN, then type it on the other device.</p>
      {pin ? (
        <div className="pin-box">
          <div className="pin" data-testid="pin-display" aria-label={`PIN ${pin.split('').join(' ')}`}>
            {pin}
          </div>
          <div className="muted" data-testid="pin-countdown" aria-live="polite">
            expires in {formatCountdown(left)}
          </div>
          <div className="bar thin" aria-hidden="true">
            <span style={{ width: `${Math.min(100, (left / 300) * 100)}%` }} />
          </div>
        </div>
      ) : null}
      <FormError message={error} testId="pin-error" />
      <button type="button" className="btn primary" data-testid="generate-pin" onClick={generate} disabled={busy}>
        Broadcast
      </button>
    </div>
  );
}

function PinPair({ inputRef }: { inputRef: React.RefObject<HTMLInputElement> }) {
  const { api } = useApp();
  const [pin, setPin] = useState('');
  const [error, setError] = useState('');
  const [ok, setOk] = useState(false);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!ok) return;
    const t = setTimeout(() => setOk(false), 2000);
    return () => clearTimeout(t);
  }, [ok]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const p = pin.trim();
    if (p.length !== 6) {
      setError('Enter the six-digit PIN shown on the other device');
      return;
    }
    setBusy(true);
    setError('');
    try {
      await api.request('POST', '/api/devices/pair', { pin: p });
      setOk(true);
      setPin('');
    } catch (err) {
      setError(failureText(err, 'Pairing failed'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="card pair-card" onSubmit={submit}>
      <h2>Pair with another device</h2>
      <p className="muted">Type the PIN that the other device broadcasts.</p>
      <label htmlFor="pair-pin">PIN</label>
      <div className="input-row">
        <input
          id="pair-pin"
          ref={inputRef}
          data-testid="pair-pin-input"
          className="pin-input"
          autoComplete="one-time-code"
          maxLength={6}
          placeholder="000000"
          value={pin}
          onChange={(e) => setPin(e.target.value.replace(/\s/g, '').slice(0, 6))}
        />
        <button type="submit" className="btn primary" data-testid="pair-submit" disabled={busy}>
          Connect
        </button>
      </div>
      {ok && (
        <p className="form-ok" role="status" data-testid="pair-success">
          Connected!
        </p>
      )}
      <FormError message={error} testId="pair-error" />
    </form>
  );
}

export function Devices({ focusPair }: { focusPair: number }) {
  const { state, api } = useApp();
  const devices = sortedPeers(state);
  const pairRef = useRef<HTMLInputElement>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    if (focusPair > 0) pairRef.current?.focus();
  }, [focusPair]);

  const remove = async (id: string) => {
    if (!window.confirm('Terminate connection with this node?')) return;
    setError('');
    try {
      await api.request('DELETE', `/api/devices/${encodeURIComponent(id)}`);
    } catch (e) {
      setError(failureText(e, 'Failed to remove device'));
    }
  };

  return (
    <section className="screen" aria-labelledby="dev-title">
      <h1 id="dev-title" className="screen-title">
        Devices
      </h1>
      <div className="pair-grid">
        <PinBroadcast />
        <PinPair inputRef={pairRef} />
      </div>
      <h2 className="section-title">
        Paired devices <span className="count">{devices.length}</span>
      </h2>
      <FormError message={error} />
      {devices.length === 0 ? (
        <div className="empty" data-testid="empty-devices">
          <p>
            <strong>No paired devices.</strong>
          </p>
          <p className="muted">Broadcast a PIN here, or enter the PIN of another device.</p>
        </div>
      ) : (
        <ul className="device-list">
          {devices.map((d) => {
            const online = d.status === 'connected' || d.status === 'online';
            return (
              <li key={d.id} className="device" data-testid="device-item" data-id={d.id}>
                <span className={`avatar ${deviceKind(d.name)}`}>
                  <DeviceIcon kind={deviceKind(d.name)} />
                </span>
                <div className="device-body">
                  <strong>{d.name || 'Unnamed device'}</strong>
                  <code className="muted small id">{d.id}</code>
                </div>
                <span className={`chip status ${online ? 'ok' : 'off'}`} data-state={online ? 'online' : 'offline'}>
                  <span className="dot" aria-hidden="true" />
                  {online ? 'Online' : 'Offline'}
                </span>
                <button
                  type="button"
                  className="btn small danger"
                  data-testid="device-remove"
                  aria-label={`Remove ${d.name || d.id}`}
                  onClick={() => remove(d.id)}
                >
                  Remove
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
