import { useEffect, useState } from 'react';
import { failureText } from '../api';
import { useApp } from '../context';
import { formatBytes, formatTimeAgo } from '../format';
import type { SyncEvent, TransferRow } from '../types';
import { Dialog } from './Dialog';
import { FormError } from './FormError';
import { DownIcon, UpIcon } from './Icons';

export const ACTIVITY_REFRESH_MS = 3000;

const ACTION_LABEL: Record<string, string> = {
  download: 'Downloaded',
  upload: 'Uploaded',
  delete: 'Deleted',
  rename: 'Renamed',
  conflict: 'Conflict',
};

export function ActivityPanel({ onClose }: { onClose: () => void }) {
  const { state, api } = useApp();
  const [events, setEvents] = useState<SyncEvent[] | null>(null);
  const [transfers, setTransfers] = useState<TransferRow[]>([]);
  const [error, setError] = useState('');
  const [now, setNow] = useState(Date.now());

  useEffect(() => {
    let alive = true;
    const load = async () => {
      try {
        const [a, t] = await Promise.all([
          api.request<SyncEvent[] | null>('GET', '/api/sync/activity'),
          api.request<TransferRow[] | null>('GET', '/api/sync/transfers'),
        ]);
        if (!alive) return;
        setEvents(a ?? []);
        setTransfers(t ?? []);
        setError('');
        setNow(Date.now());
      } catch (e) {
        if (alive) setError(failureText(e, 'Failed to load the activity'));
      }
    };
    void load();
    const timer = setInterval(load, ACTIVITY_REFRESH_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [api]);

  const folderLabel = (id: string) => state.folders[id]?.label ?? id;
  const peerName = (id: string) => state.peers[id]?.name || id;

  return (
    <Dialog testId="activity-panel" title="Sync activity" onClose={onClose} wide closeTestId="activity-close">
      <FormError message={error} />
      {transfers.length > 0 && (
        <>
          <h3 className="section-title">In progress</h3>
          <ul className="transfers">
            {transfers.map((t) => {
              const pct = Math.round(Math.min(1, Math.max(0, t.progress || 0)) * 100);
              return (
                <li key={t.id} className="transfer" data-testid="transfer-row" data-id={t.id}>
                  <div className="transfer-line">
                    <span className={`dir ${t.direction === 'upload' ? 'up' : 'down'}`}>
                      {t.direction === 'upload' ? <UpIcon size={14} /> : <DownIcon size={14} />}
                    </span>
                    <span className="transfer-name">{t.relativePath}</span>
                    <span className="muted small">{pct}%</span>
                  </div>
                  <div className="bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
                    <span style={{ width: `${pct}%` }} />
                  </div>
                  <div className="muted small">
                    {formatBytes(t.transferredBytes)} of {formatBytes(t.totalBytes)} · {peerName(t.peerId)}
                  </div>
                </li>
              );
            })}
          </ul>
        </>
      )}
      <h3 className="section-title">Recent</h3>
      {events !== null && events.length === 0 ? (
        <div className="empty small" data-testid="empty-activity">
          <p className="muted">Nothing synced yet. Files that move between your devices show up here.</p>
        </div>
      ) : (
        <ul className="activity-list">
          {(events ?? []).map((ev) => (
            <li
              key={ev.id}
              className={ev.success ? 'activity' : 'activity failed'}
              data-testid="activity-item"
              data-id={String(ev.id)}
            >
              <div className="activity-main">
                <span className="activity-path" title={ev.relativePath}>
                  {ev.relativePath}
                </span>
                <time className="muted small" dateTime={new Date(ev.timestamp * 1000).toISOString()}>
                  {formatTimeAgo(ev.timestamp * 1000, now)}
                </time>
              </div>
              <div className="muted small">
                {ACTION_LABEL[ev.action] ?? ev.action} · {folderLabel(ev.folderId)} · {peerName(ev.peerId)}
                {ev.size > 0 ? ` · ${formatBytes(ev.size)}` : ''}
              </div>
              {!ev.success && ev.errorMessage && <div className="form-error small">{ev.errorMessage}</div>}
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  );
}
