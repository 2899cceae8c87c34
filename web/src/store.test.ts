import { describe, expect, it } from 'vitest';
import { folderSyncState, initialState, MAX_LOGS, MAX_SPEED_SAMPLES, reducer, sortedFolders, sortedPeers, type State } from './store';
import type { AppStatePayload, GlobalStats, LiveMessage, PendingShare } from './types';

const stats = (up: number, down: number, extra: Partial<GlobalStats> = {}): GlobalStats => ({
  totalUpload: 0,
  totalDownload: 0,
  currentRateUp: up,
  currentRateDown: down,
  activeTransfers: null,
  lastError: null,
  ...extra,
});

const share = (id: string): PendingShare => ({
  remoteFolderId: id,
  peerId: 'p1',
  peerName: 'laptop',
  folderLabel: `L-${id}`,
  fileCount: 1,
  totalSize: 10,
});

function statePayload(p: Partial<AppStatePayload> = {}): AppStatePayload {
  return {
    deviceId: 'me',
    deviceName: 'desk',
    peers: [],
    folders: [],
    stats: stats(0, 0),
    pendingShares: null,
    ...p,
  };
}

const msg = (m: LiveMessage) => ({ type: 'message' as const, message: m });

function run(s: State, ...messages: LiveMessage[]): State {
  return messages.reduce((acc, m) => reducer(acc, msg(m)), s);
}

describe('state message', () => {
  it('replaces identity, peers and folders keyed by id', () => {
    let s = run(
      initialState('t'),
      {
        type: 'state',
        payload: statePayload({
          peers: [{ id: 'b', name: 'B', status: 'connected' }, { id: 'a', name: 'A', status: 'offline' }],
          folders: [{ id: 'f1', label: 'Zeta', localPath: '/z' }, { id: 'f2', label: 'alpha', localPath: '/a' }],
        }),
      },
    );
    expect(Object.keys(s.peers).sort()).toEqual(['a', 'b']);
    expect(s.folders.f1.localPath).toBe('/z');
    expect(sortedPeers(s).map((p) => p.id)).toEqual(['a', 'b']);
    expect(sortedFolders(s).map((f) => f.label)).toEqual(['alpha', 'Zeta']);

    // A later state drops what it no longer lists.
    s = run(s, {
      type: 'state',
      payload: statePayload({ deviceName: 'renamed', peers: [{ id: 'b', name: 'B2', status: 'connected' }], folders: null }),
    });
    expect(s.deviceName).toBe('renamed');
    expect(Object.keys(s.peers)).toEqual(['b']);
    expect(s.peers.b.name).toBe('B2');
    expect(s.folders).toEqual({});
  });

  it.each([
    ['null', null, ['x']],
    ['an empty list', [], ['x']],
    ['a non-empty list', [share('y'), share('z')], ['y', 'z']],
  ])('pending shares with %s -> %j', (_what, pending, expected) => {
    const before = run(initialState('t'), { type: 'state', payload: statePayload({ pendingShares: [share('x')] }) });
    const after = run(before, { type: 'state', payload: statePayload({ pendingShares: pending }) });
    expect(after.pendingShares.map((p) => p.remoteFolderId)).toEqual(expected);
  });

  it('takes an explicit pending list from the folder refresh, even an empty one', () => {
    const before = run(initialState('t'), { type: 'state', payload: statePayload({ pendingShares: [share('x')] }) });
    expect(reducer(before, { type: 'pending', pendingShares: [] }).pendingShares).toEqual([]);
  });
});

describe('speed history', () => {
  it('appends one sample per state or stats message and keeps the newest 30', () => {
    let s = initialState('t');
    for (let i = 1; i <= 40; i++) {
      const m: LiveMessage =
        i % 2 === 0
          ? { type: 'stats', payload: stats(i, i * 10) }
          : { type: 'state', payload: statePayload({ stats: stats(i, i * 10) }) };
      s = run(s, m);
    }
    expect(s.stats.history).toHaveLength(MAX_SPEED_SAMPLES);
    expect(s.stats.history[0]).toEqual({ up: 11, down: 110 });
    expect(s.stats.history[29]).toEqual({ up: 40, down: 400 });
    expect(s.stats.currentRateUp).toBe(40);
  });

  it('does not add a sample for a log message', () => {
    const s = run(initialState('t'), { type: 'stats', payload: stats(1, 1) }, {
      type: 'log',
      payload: { timestamp: '', level: 'INFO', message: 'x', category: 'API' },
    });
    expect(s.stats.history).toHaveLength(1);
  });
});

describe('logs', () => {
  it('keeps the 100 newest, newest first', () => {
    let s = initialState('t');
    for (let i = 0; i < 130; i++) {
      s = run(s, { type: 'log', payload: { timestamp: '', level: 'INFO', message: `m${i}`, category: 'C' } });
    }
    expect(s.logs).toHaveLength(MAX_LOGS);
    expect(s.logs[0].message).toBe('m129');
    expect(s.logs[99].message).toBe('m30');
    // Keys stay unique across the cut.
    expect(new Set(s.logs.map((l) => l.seq)).size).toBe(MAX_LOGS);
  });
});

describe('logout', () => {
  it('clears the session, the node picture and the logs', () => {
    let s = reducer(initialState(null), { type: 'login', token: 'tok' });
    s = run(
      s,
      { type: 'state', payload: statePayload({ peers: [{ id: 'p', name: 'P', status: 'connected' }], pendingShares: [share('x')] }) },
      { type: 'log', payload: { timestamp: '', level: 'INFO', message: 'secret path', category: 'C' } },
    );
    s = reducer(s, { type: 'connection', connection: 'connected' });
    const out = reducer(s, { type: 'logout' });
    expect(out.isAuthenticated).toBe(false);
    expect(out.token).toBeNull();
    expect(out.logs).toEqual([]);
    expect(out.peers).toEqual({});
    expect(out.pendingShares).toEqual([]);
    expect(out.stats.history).toEqual([]);
    expect(out.connection).toBe('disconnected');
    expect(out.deviceId).toBe('');
  });
});

describe('folderSyncState', () => {
  const now = Date.parse('2026-12-16T09:00:00Z');
  const base = run(initialState('t'), {
    type: 'state',
    payload: statePayload({
      folders: [{ id: 'f', label: 'F', localPath: '/f' }],
    }),
  });
  const withStats = (g: Partial<GlobalStats>) => run(base, { type: 'stats', payload: stats(0, 0, g) });
  const transfer = { id: 't', type: 'download', path: 'a', folderId: 'f', totalSize: 10, transferred: 1 };
  it.each([
    ['idle', {}, 'synced'],
    ['a transfer of the folder', { activeTransfers: [transfer] }, 'syncing'],
    ['a transfer of another folder', { activeTransfers: [{ ...transfer, folderId: 'g' }] }, 'synced'],
    ['a recent error', { lastError: { folderId: 'f', peerName: 'p', error: 'x', occurredAt: '2026-12-16T08:59:00Z' } }, 'error'],
    ['an old error', { lastError: { folderId: 'f', peerName: 'p', error: 'x', occurredAt: '2026-12-16T07:00:00Z' } }, 'synced'],
    [
      'an error beside a transfer',
      { activeTransfers: [transfer], lastError: { folderId: 'f', peerName: 'p', error: 'x', occurredAt: '2026-12-16T08:59:30Z' } },
      'error',
    ],
  ] as const)('%s -> %s', (_what, g, expected) => {
    expect(folderSyncState(withStats(g as Partial<GlobalStats>), 'f', now)).toBe(expected);
  });
});
