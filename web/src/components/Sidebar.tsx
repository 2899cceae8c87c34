import { useEffect } from 'react';
import { useApp } from '../context';
import { formatBytes } from '../format';
import { folderSyncState, sortedFolders } from '../store';
import type { Folder, PendingShare } from '../types';
import { EditIcon, FolderIcon, PlusIcon } from './Icons';

export const FOLDER_REFRESH_MS = 10_000;

interface Props {
  /** Changing it refreshes the lists at once. */
  round: number;
  onAdd: () => void;
  onEdit: (f: Folder) => void;
  onAccept: (s: PendingShare) => void;
}

export function Sidebar({ round, onAdd, onEdit, onAccept }: Props) {
  const { state, dispatch, api } = useApp();
  const folders = sortedFolders(state);

  useEffect(() => {
    let alive = true;
    const refresh = async () => {
      try {
        const list = await api.request<Folder[] | null>('GET', '/api/folders/list');
        if (alive) dispatch({ type: 'folders', folders: list ?? [] });
        const pending = await api.request<PendingShare[] | null>('GET', '/api/folders/pending');
        if (alive) dispatch({ type: 'pending', pendingShares: pending ?? [] });
      } catch {
        // the live state keeps coming over the socket; the next round retries
      }
    };
    void refresh();
    const t = setInterval(refresh, FOLDER_REFRESH_MS);
    return () => {
      alive = false;
      clearInterval(t);
    };
  }, [api, dispatch, round]);

  return (
    <aside className="sidebar" aria-label="Folders">
      <div className="side-head">
        <h2>Folders</h2>
        <button type="button" className="btn small" data-testid="add-folder" onClick={onAdd} title="Add folder (Ctrl+N)">
          <PlusIcon /> Add
        </button>
      </div>
      {folders.length === 0 ? (
        <div className="empty small" data-testid="empty-folders">
          <p>
            <strong>No folders synced.</strong>
          </p>
          <p className="muted">Add a folder (Ctrl+N) to start syncing it with your devices.</p>
        </div>
      ) : (
        <ul className="folder-list">
          {folders.map((f) => {
            const st = folderSyncState(state, f.id);
            return (
              <li key={f.id} className="folder" data-testid="folder-item" data-id={f.id}>
                <span className={`folder-icon ${st}`}>
                  <FolderIcon />
                </span>
                <div className="folder-body">
                  <div className="folder-top">
                    <span className="folder-label" title={f.label}>
                      {f.label}
                    </span>
                    <span
                      className={`badge ${st}`}
                      data-testid="folder-state"
                      data-state={st}
                      title={st === 'error' ? state.stats.lastError?.error : undefined}
                    >
                      {st}
                    </span>
                  </div>
                  <div className="muted small path" title={f.localPath}>
                    {f.localPath}
                  </div>
                  <div className="muted small">
                    {f.fileCount ?? 0} file{f.fileCount === 1 ? '' : 's'} · {formatBytes(f.totalSize ?? 0)}
                  </div>
                </div>
                <button
                  type="button"
                  className="icon-btn"
                  data-testid="folder-edit"
                  aria-label={`Edit folder ${f.label}`}
                  onClick={() => onEdit(f)}
                >
                  <EditIcon />
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {state.pendingShares.length > 0 && (
        <section className="pending" aria-labelledby="pending-title">
          <h3 id="pending-title">Offered to you</h3>
          <ul>
            {state.pendingShares.map((s) => (
              <li
                key={`${s.peerId}/${s.remoteFolderId}`}
                className="pending-item"
                data-testid="pending-share"
                data-id={s.remoteFolderId}
                data-peer={s.peerId}
              >
                <div className="folder-body">
                  <span className="folder-label">{s.folderLabel || s.remoteFolderId}</span>
                  <span className="muted small">
                    from {s.peerName || s.peerId} · {s.fileCount ?? 0} files · {formatBytes(s.totalSize ?? 0)}
                  </span>
                </div>
                <button type="button" className="btn small primary" data-testid="pending-accept" onClick={() => onAccept(s)}>
                  Accept
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
    </aside>
  );
}
