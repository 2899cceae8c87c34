import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { ApiError, failureText } from '../api';
import { useApp } from '../context';
import { sortedPeers } from '../store';
import type { Folder, PendingShare } from '../types';
import { Dialog } from './Dialog';
import { FormError } from './FormError';
import { FolderIcon, UpIcon } from './Icons';

function parentOf(path: string): string {
  if (!path || path === '/') return '/';
  const trimmed = path.replace(/\/+$/, '');
  const i = trimmed.lastIndexOf('/');
  return i <= 0 ? '/' : trimmed.slice(0, i);
}

function joinPath(dir: string, name: string): string {
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

export function FolderPicker({ onPick, onClose }: { onPick: (path: string) => void; onClose: () => void }) {
  const { api } = useApp();
  const [path, setPath] = useState('');
  const [folders, setFolders] = useState<string[]>([]);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(true);

  const browse = useCallback(
    async (p: string) => {
      setLoading(true);
      try {
        const r = await api.request<{ path: string; folders: string[] | null }>('POST', '/api/folders/browse', { path: p });
        setPath(r?.path ?? p);
        setFolders(r?.folders ?? []);
        setError('');
      } catch (e) {
        setError(e instanceof ApiError ? 'Cannot read directory' : 'Connection error');
      } finally {
        setLoading(false);
      }
    },
    [api],
  );

  useEffect(() => {
    void browse('');
  }, [browse]);

  return (
    <Dialog testId="folder-picker" title="Choose a folder" onClose={onClose} wide>
      <div className="picker-bar">
        <button
          type="button"
          className="btn small"
          data-testid="picker-up"
          onClick={() => browse(parentOf(path))}
          disabled={!path || path === '/'}
          aria-label="Parent folder"
        >
          <UpIcon /> Up
        </button>
        <code className="picker-path" data-testid="picker-path" title={path}>
          {path}
        </code>
      </div>
      <FormError message={error} testId="picker-error" />
      <div className="picker-list" aria-busy={loading}>
        {!loading && folders.length === 0 && !error && <p className="muted small pad">No sub-folders here.</p>}
        {folders.map((name) => (
          <button
            type="button"
            key={name}
            className="picker-entry"
            data-testid="picker-entry"
            onClick={() => browse(joinPath(path, name))}
          >
            <FolderIcon />
            <span>{name}</span>
          </button>
        ))}
      </div>
      <footer className="dialog-foot">
        <button type="button" className="btn" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="btn primary" data-testid="picker-select" disabled={!path} onClick={() => onPick(path)}>
          Select this folder
        </button>
      </footer>
    </Dialog>
  );
}

export function AddFolderDialog({ onClose }: { onClose: () => void }) {
  const { state, api } = useApp();
  const peers = sortedPeers(state);
  const [label, setLabel] = useState('');
  const [path, setPath] = useState('');
  const [share, setShare] = useState<Record<string, boolean>>({});
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [picking, setPicking] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!label.trim() || !path.trim()) {
      setError('Label and path are required');
      return;
    }
    setBusy(true);
    setError('');
    try {
      const r = await api.request<{ id?: string }>('POST', '/api/folders', { label: label.trim(), path: path.trim() });
      const id = r?.id;
      const failed: string[] = [];
      if (id) {
        for (const p of peers.filter((p) => share[p.id])) {
          try {
            await api.request('POST', `/api/folders/${encodeURIComponent(id)}/share`, { peerIds: [p.id] });
          } catch {
            failed.push(p.name || p.id);
          }
        }
      }
      if (failed.length > 0) {
        setError(`Folder added, but sharing failed with: ${failed.join(', ')}`);
        setBusy(false);
        return;
      }
      onClose();
    } catch (err) {
      setError(failureText(err, 'Failed to add folder'));
      setBusy(false);
    }
  };

  return (
    <>
      <Dialog testId="dialog-add-folder" title="Add folder" onClose={onClose}>
        <form onSubmit={submit} className="form">
          <label htmlFor="folder-label">Label</label>
          <input
            id="folder-label"
            data-testid="folder-label"
            value={label}
            onChange={(e) => setLabel(e.target.value)}
            placeholder="Documents"
          />
          <label htmlFor="folder-path">Path on this machine</label>
          <div className="input-row">
            <input
              id="folder-path"
              data-testid="folder-path"
              value={path}
              onChange={(e) => setPath(e.target.value)}
              placeholder="/home/me/Documents"
            />
            <button type="button" className="btn" data-testid="folder-browse" onClick={() => setPicking(true)}>
              Browse…
            </button>
          </div>
          <fieldset className="share-list">
            <legend>Share with Peers (Optional)</legend>
            {peers.length === 0 && <p className="muted small">No paired peers yet.</p>}
            {peers.map((p) => (
              <label key={p.id} className="check">
                <input
                  type="checkbox"
                  data-testid={`share-peer-${p.id}`}
                  checked={!!share[p.id]}
                  onChange={(e) => setShare((s) => ({ ...s, [p.id]: e.target.checked }))}
                />
                <span>{p.name || p.id}</span>
              </label>
            ))}
          </fieldset>
          <FormError message={error} testId="dialog-error" />
          <footer className="dialog-foot">
            <button type="button" className="btn" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" className="btn primary" data-testid="folder-submit" disabled={busy}>
              {busy ? 'Adding…' : 'Add folder'}
            </button>
          </footer>
        </form>
      </Dialog>
      {picking && (
        <FolderPicker
          onClose={() => setPicking(false)}
          onPick={(p) => {
            setPath(p);
            if (!label.trim()) setLabel(p.split('/').filter(Boolean).pop() ?? '');
            setPicking(false);
          }}
        />
      )}
    </>
  );
}

export function EditFolderDialog({ folder, onClose }: { folder: Folder; onClose: () => void }) {
  const { state, api } = useApp();
  const peers = sortedPeers(state);
  const [label, setLabel] = useState(folder.label);
  const [shared, setShared] = useState<Set<string>>(new Set());
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const base = `/api/folders/${encodeURIComponent(folder.id)}`;

  const loadShares = useCallback(async () => {
    try {
      const ids = await api.request<string[] | null>('GET', `${base}/shares`);
      setShared(new Set(ids ?? []));
    } catch (e) {
      setError(failureText(e, 'Failed to load shares'));
    }
  }, [api, base]);

  useEffect(() => {
    void loadShares();
  }, [loadShares]);

  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (!label.trim()) {
      setError('Label is required');
      return;
    }
    setBusy(true);
    try {
      await api.request('PATCH', base, { label: label.trim() });
      onClose();
    } catch (err) {
      setError(failureText(err, 'Failed to update folder'));
      setBusy(false);
    }
  };

  const toggle = async (peerId: string, on: boolean) => {
    setError('');
    try {
      if (on) await api.request('POST', `${base}/share`, { peerIds: [peerId] });
      else await api.request('DELETE', `${base}/share/${encodeURIComponent(peerId)}`);
    } catch (err) {
      setError(failureText(err, 'Failed to change sharing'));
    }
    await loadShares();
  };

  const unlink = async () => {
    if (!window.confirm('Stop syncing this folder? Files remain on disk.')) return;
    try {
      await api.request('DELETE', base);
      onClose();
    } catch (err) {
      setError(failureText(err, 'Failed to delete folder'));
    }
  };

  return (
    <Dialog testId="dialog-edit-folder" title="Edit folder" onClose={onClose}>
      <form onSubmit={save} className="form">
        <label htmlFor="folder-edit-label">Label</label>
        <input id="folder-edit-label" data-testid="folder-edit-label" value={label} onChange={(e) => setLabel(e.target.value)} />
        <p className="muted small path">{folder.localPath}</p>
        <fieldset className="share-list">
          <legend>Shared with</legend>
          {peers.length === 0 && <p className="muted small">No paired peers yet.</p>}
          {peers.map((p) => (
            <label key={p.id} className="check">
              <input
                type="checkbox"
                data-testid={`share-toggle-${p.id}`}
                checked={shared.has(p.id)}
                onChange={(e) => void toggle(p.id, e.target.checked)}
              />
              <span>{p.name || p.id}</span>
            </label>
          ))}
        </fieldset>
        <FormError message={error} testId="dialog-error" />
        <footer className="dialog-foot split">
          <button type="button" className="btn danger" data-testid="folder-unlink" onClick={unlink}>
            Stop syncing
          </button>
          <span className="grow" />
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn primary" data-testid="folder-edit-save" disabled={busy}>
            Save
          </button>
        </footer>
      </form>
    </Dialog>
  );
}

export function AcceptDialog({ share, onClose }: { share: PendingShare; onClose: () => void }) {
  const { api } = useApp();
  const [mode, setMode] = useState<'new' | 'link'>('new');
  const [path, setPath] = useState('');
  const [target, setTarget] = useState('');
  const [locals, setLocals] = useState<Folder[] | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [picking, setPicking] = useState(false);

  useEffect(() => {
    if (mode !== 'link' || locals !== null) return;
    api
      .request<Folder[] | null>('GET', '/api/folders/list')
      .then((l) => {
        const list = [...(l ?? [])].sort((a, b) => a.label.localeCompare(b.label));
        setLocals(list);
        if (list.length > 0) setTarget((t) => t || list[0].id);
      })
      .catch((e) => setError(failureText(e, 'Failed to list folders')));
  }, [api, mode, locals]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      if (mode === 'new') {
        await api.request('POST', '/api/folders/accept', {
          remoteFolderId: share.remoteFolderId,
          peerId: share.peerId,
          localPath: path.trim() || `./${share.folderLabel}`,
          label: share.folderLabel,
        });
      } else {
        if (!target) {
          setError('Choose a local folder');
          setBusy(false);
          return;
        }
        await api.request('POST', '/api/folders/link', {
          localFolderId: target,
          remoteFolderId: share.remoteFolderId,
          peerId: share.peerId,
          peerName: share.peerName,
          remoteFolderLabel: share.folderLabel,
        });
      }
      onClose();
    } catch (err) {
      setError(failureText(err, 'Failed to accept'));
      setBusy(false);
    }
  };

  return (
    <>
      <Dialog testId="dialog-accept" title="Accept shared folder" onClose={onClose}>
        <form onSubmit={submit} className="form">
          <p>
            <strong>{share.folderLabel || share.remoteFolderId}</strong>{' '}
            <span className="muted">from {share.peerName || share.peerId}</span>
          </p>
          <fieldset className="modes">
            <legend>How to keep it here</legend>
            <label className="check">
              <input
                type="radio"
                name="accept-mode"
                data-testid="accept-mode-new"
                checked={mode === 'new'}
                onChange={() => setMode('new')}
              />
              <span>As a new folder</span>
            </label>
            <label className="check">
              <input
                type="radio"
                name="accept-mode"
                data-testid="accept-mode-link"
                checked={mode === 'link'}
                onChange={() => setMode('link')}
              />
              <span>Merge into an existing folder</span>
            </label>
          </fieldset>
          {mode === 'new' ? (
            <>
              <label htmlFor="accept-path">Local path</label>
              <div className="input-row">
                <input
                  id="accept-path"
                  data-testid="accept-path"
                  value={path}
                  onChange={(e) => setPath(e.target.value)}
                  placeholder={`./${share.folderLabel}`}
                />
                <button type="button" className="btn" onClick={() => setPicking(true)}>
                  Browse…
                </button>
              </div>
            </>
          ) : (
            <>
              <label htmlFor="accept-link-target">Local folder</label>
              <select
                id="accept-link-target"
                data-testid="accept-link-target"
                value={target}
                onChange={(e) => setTarget(e.target.value)}
              >
                {(locals ?? []).map((f) => (
                  <option key={f.id} value={f.id}>
                    {f.label} — {f.localPath}
                  </option>
                ))}
              </select>
              {locals !== null && locals.length === 0 && <p className="muted small">No local folders to merge into.</p>}
            </>
          )}
          <FormError message={error} testId="dialog-error" />
          <footer className="dialog-foot">
            <button type="button" className="btn" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" className="btn primary" data-testid="accept-submit" disabled={busy}>
              Accept
            </button>
          </footer>
        </form>
      </Dialog>
      {picking && (
        <FolderPicker
          onClose={() => setPicking(false)}
          onPick={(p) => {
            setPath(joinPath(p, share.folderLabel || 'Shared'));
            setPicking(false);
          }}
        />
      )}
    </>
  );
}
