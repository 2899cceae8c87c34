import { useApp } from '../context';
import { deviceKind, formatBytes, formatRate, formatTimeAgo } from '../format';
import { sortedPeers } from '../store';
import type { LiveTransfer, Peer } from '../types';
import { DeviceIcon, DownIcon, UpIcon } from './Icons';
import { SpeedGraph } from './SpeedGraph';

const CONNECTION_LABEL: Record<string, string> = {
  direct: 'Direct',
  holepunch: 'Hole-punched',
  relay: 'Relayed',
  incoming: 'Incoming',
};

function statusClass(status: string): string {
  if (status === 'connected' || status === 'online') return 'ok';
  if (status === 'disconnected' || status === 'offline' || !status) return 'off';
  return 'warn';
}

function TransferItem({ t }: { t: LiveTransfer }) {
  const total = Math.max(0, t.totalSize || 0);
  const done = Math.min(total, Math.max(0, t.transferred || 0));
  const pct = total > 0 ? Math.round((done / total) * 100) : 0;
  const name = t.path || t.id;
  return (
    <li className="transfer" data-testid="transfer-item" data-id={t.id}>
      <div className="transfer-line">
        <span className={`dir ${t.type === 'upload' ? 'up' : 'down'}`} aria-label={t.type === 'upload' ? 'Upload' : 'Download'}>
          {t.type === 'upload' ? <UpIcon size={14} /> : <DownIcon size={14} />}
        </span>
        <span className="transfer-name" title={name}>
          {name}
        </span>
        <span className="muted small">{pct}%</span>
      </div>
      <div
        className="bar"
        role="progressbar"
        aria-label={`${name} progress`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={pct}
      >
        <span style={{ width: `${pct}%` }} />
      </div>
      <div className="muted small">
        {formatBytes(done)} of {formatBytes(total)}
        {t.folderLabel ? ` · ${t.folderLabel}` : ''}
        {t.status && t.status !== 'transferring' ? ` · ${t.status}` : ''}
      </div>
    </li>
  );
}

function PeerCard({ peer, transfers }: { peer: Peer; transfers: LiveTransfer[] }) {
  const kind = deviceKind(peer.name);
  const conn = peer.connectionType ? (CONNECTION_LABEL[peer.connectionType] ?? peer.connectionType) : '';
  const shared = peer.sharedFolders ?? [];
  return (
    <article className="card peer" data-testid="peer-card" data-id={peer.id} data-kind={kind}>
      <header className="peer-head">
        <span className={`avatar ${kind}`}>
          <DeviceIcon kind={kind} />
        </span>
        <div className="peer-title">
          <h3 title={peer.name}>{peer.name || 'Unnamed device'}</h3>
          <code className="muted small id" title={peer.id}>
            {peer.id}
          </code>
        </div>
      </header>
      <div className="chips">
        <span className={`chip status ${statusClass(peer.status)}`} data-testid="peer-status">
          <span className="dot" aria-hidden="true" />
          {peer.status || 'unknown'}
        </span>
        {conn && (
          <span className="chip" data-testid="peer-connection" title="Connection type">
            {conn}
          </span>
        )}
        {shared.length > 0 && (
          <span className="chip" title={shared.map((s) => s.label).join(', ')}>
            {shared.length} shared folder{shared.length === 1 ? '' : 's'}
          </span>
        )}
      </div>
      {transfers.length > 0 ? (
        <ul className="transfers">
          {transfers.map((t) => (
            <TransferItem key={t.id} t={t} />
          ))}
        </ul>
      ) : (
        <p className="muted small idle">No transfers in progress</p>
      )}
    </article>
  );
}

export function Dashboard() {
  const { state } = useApp();
  const peers = sortedPeers(state);
  const transfers = state.stats.activeTransfers ?? [];
  const err = state.stats.lastError;
  return (
    <section className="screen" aria-labelledby="dash-title">
      <h1 id="dash-title" className="screen-title">
        Dashboard
      </h1>
      <div className="card local" data-testid="local-node">
        <div className="local-id">
          <span className={`avatar big ${deviceKind(state.deviceName)}`}>
            <DeviceIcon kind={deviceKind(state.deviceName)} size={28} />
          </span>
          <div>
            <div className="eyebrow">This device</div>
            <h2 className="local-name">{state.deviceName || 'This node'}</h2>
            <code className="muted small id" title={state.deviceId}>
              {state.deviceId}
            </code>
          </div>
        </div>
        <div className="rates">
          <div className="rate up">
            <span className="rate-label">
              <UpIcon size={14} /> Upload
            </span>
            <strong data-testid="rate-up">{formatRate(state.stats.currentRateUp)}</strong>
            <span className="muted small">{formatBytes(state.stats.totalUpload)} total</span>
          </div>
          <div className="rate down">
            <span className="rate-label">
              <DownIcon size={14} /> Download
            </span>
            <strong data-testid="rate-down">{formatRate(state.stats.currentRateDown)}</strong>
            <span className="muted small">{formatBytes(state.stats.totalDownload)} total</span>
          </div>
        </div>
        <SpeedGraph history={state.stats.history} />
      </div>
      {err && (
        <div className="banner error" role="status">
          <strong>Last sync error</strong>
          <span>
            {err.peerName ? `${err.peerName}: ` : ''}
            {err.error}
          </span>
          {!Number.isNaN(Date.parse(err.occurredAt)) && (
            <span className="muted">{formatTimeAgo(Date.parse(err.occurredAt))}</span>
          )}
        </div>
      )}
      <h2 className="section-title">
        Peers <span className="count">{peers.length}</span>
      </h2>
      {peers.length === 0 ? (
        <div className="empty" data-testid="empty-peers">
          <p>
            <strong>No peers yet.</strong>
          </p>
          <p className="muted">Pair another device under Devices (Ctrl+D) with a six-digit PIN, then share a folder with it.</p>
        </div>
      ) : (
        <div className="peer-grid">
          {peers.map((p) => (
            <PeerCard key={p.id} peer={p} transfers={transfers.filter((t) => t.peerId === p.id)} />
          ))}
        </div>
      )}
    </section>
  );
}
