import { useEffect, useState, type FormEvent } from 'react';
import { failureText } from '../api';
import { useApp } from '../context';
import type { ConfigReply } from '../types';
import { FormError } from './FormError';
import { hasWindowControl } from './TitleBar';

declare const __APP_VERSION__: string;

function useFlash(ms: number): [boolean, () => void] {
  const [on, setOn] = useState(0);
  useEffect(() => {
    if (!on) return;
    const t = setTimeout(() => setOn(0), ms);
    return () => clearTimeout(t);
  }, [on, ms]);
  return [on > 0, () => setOn((n) => n + 1)];
}

export function Settings() {
  const { state, api } = useApp();
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState('');
  const [deviceName, setDeviceName] = useState('');
  const [newPassword, setNewPassword] = useState('');
  const [maxDownloads, setMaxDownloads] = useState('1');
  const [discovery, setDiscovery] = useState('');
  const [startOnBoot, setStartOnBoot] = useState(false);
  const [startMinimized, setStartMinimized] = useState(false);
  const [minimizeToTray, setMinimizeToTray] = useState(true);
  const [saved, flashSaved] = useFlash(3000);
  const [startupSaved, flashStartup] = useFlash(3000);
  const [error, setError] = useState('');
  const [startupError, setStartupError] = useState('');

  useEffect(() => {
    let alive = true;
    api
      .request<ConfigReply>('GET', '/api/config')
      .then((c) => {
        if (!alive || !c) return;
        setDeviceName(c.deviceName ?? '');
        setStartOnBoot(c.startOnBoot === true);
        setStartMinimized(c.startMinimized === true);
        setMinimizeToTray(c.minimizeToTray !== false);
        setMaxDownloads(String(c.maxConcurrentDownloads ?? 1));
        setDiscovery(c.customDiscoveryServer ?? '');
        setLoaded(true);
      })
      .catch((e) => alive && setLoadError(failureText(e, 'the node refused')));
    return () => {
      alive = false;
    };
  }, [api]);

  const saveIdentity = async (e: FormEvent) => {
    e.preventDefault();
    setError('');
    const n = Number.parseInt(maxDownloads, 10);
    if (!Number.isInteger(n) || n < 1) {
      setError('Max concurrent downloads must be a whole number of at least 1');
      return;
    }
    const body: Record<string, unknown> = { deviceName: deviceName.trim(), maxConcurrentDownloads: n };
    if (newPassword) body.newPassword = newPassword;
    if (discovery.trim()) body.customDiscoveryServer = discovery.trim();
    try {
      await api.request('POST', '/api/settings', body);
      setNewPassword('');
      flashSaved();
    } catch (err) {
      setError(failureText(err, 'Failed to save the settings'));
    }
  };

  const saveStartup = async (e: FormEvent) => {
    e.preventDefault();
    setStartupError('');
    try {
      await api.request('POST', '/api/settings', { startOnBoot, startMinimized, minimizeToTray });
      flashStartup();
    } catch (err) {
      setStartupError(failureText(err, 'Failed to save the settings'));
    }
  };

  return (
    <section className="screen" aria-labelledby="set-title">
      <h1 id="set-title" className="screen-title">
        Settings
      </h1>
      <FormError message={loadError && `Could not load the settings: ${loadError}`} />
      <form className="card form" onSubmit={saveIdentity} aria-busy={!loaded}>
        <h2>Node Identity</h2>
        <label htmlFor="set-name">Display name</label>
        <input
          id="set-name"
          data-testid="settings-device-name"
          value={deviceName}
          onChange={(e) => setDeviceName(e.target.value)}
          autoComplete="off"
        />
        <label htmlFor="set-pass">New password</label>
        <input
          id="set-pass"
          data-testid="settings-new-password"
          type="password"
          autoComplete="new-password"
          placeholder="Leave empty to keep the current one"
          value={newPassword}
          onChange={(e) => setNewPassword(e.target.value)}
        />
        <h2>Advanced Configuration</h2>
        <label htmlFor="set-max">Max Concurrent Downloads (Per Peer)</label>
        <input
          id="set-max"
          data-testid="settings-max-downloads"
          type="number"
          min={1}
          step={1}
          value={maxDownloads}
          onChange={(e) => setMaxDownloads(e.target.value)}
        />
        <label htmlFor="set-disc">Custom discovery server</label>
        <input
          id="set-disc"
          data-testid="settings-discovery"
          placeholder="Default server"
          value={discovery}
          onChange={(e) => setDiscovery(e.target.value)}
          autoComplete="off"
          spellCheck={false}
        />
        <FormError message={error} />
        <div className="form-actions">
          <button type="submit" className="btn primary" data-testid="settings-save">
            Save
          </button>
          {saved && (
            <span className="form-ok" role="status" data-testid="settings-saved">
              Configuration Updated
            </span>
          )}
        </div>
      </form>
      <form className="card form" onSubmit={saveStartup}>
        <h2>Startup &amp; Behavior</h2>
        <label className="check">
          <input
            type="checkbox"
            data-testid="settings-start-on-boot"
            checked={startOnBoot}
            onChange={(e) => setStartOnBoot(e.target.checked)}
          />
          <span>Start when I log in</span>
        </label>
        <label className="check">
          <input
            type="checkbox"
            data-testid="settings-start-minimized"
            checked={startMinimized}
            onChange={(e) => setStartMinimized(e.target.checked)}
          />
          <span>Start minimized</span>
        </label>
        <label className="check">
          <input
            type="checkbox"
            data-testid="settings-minimize-to-tray"
            checked={minimizeToTray}
            onChange={(e) => setMinimizeToTray(e.target.checked)}
          />
          <span>Minimize to tray when the window closes</span>
        </label>
        <FormError message={startupError} />
        <div className="form-actions">
          <button type="submit" className="btn primary" data-testid="settings-startup-save">
            Save
          </button>
          {startupSaved && (
            <span className="form-ok" role="status" data-testid="settings-startup-saved">
              Startup settings saved
            </span>
          )}
        </div>
      </form>
      <div className="card">
        <h2>Diagnostics</h2>
        <dl className="diag">
          <dt>Node ID</dt>
          <dd>
            <code data-testid="diag-node-id">{state.deviceId}</code>
          </dd>
          <dt>Version</dt>
          <dd data-testid="diag-version">{__APP_VERSION__}</dd>
          <dt>Mode</dt>
          <dd data-testid="diag-mode">{hasWindowControl() ? 'Desktop window' : 'Browser'}</dd>
          <dt>Connection</dt>
          <dd data-testid="diag-connection">{state.connection}</dd>
        </dl>
      </div>
    </section>
  );
}
