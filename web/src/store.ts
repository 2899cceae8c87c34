import type { Folder, GlobalStats, LiveMessage, LogEntry, PendingShare, Peer } from './types';

export type Connection = 'disconnected' | 'connecting' | 'connected';

export interface SpeedSample {
  up: number;
  down: number;
}

export interface Stats extends GlobalStats {
  history: SpeedSample[];
}

export interface StoredLog extends LogEntry {
  /** Stable key for rendering; log lines carry no id of their own. */
  seq: number;
}

export interface State {
  deviceId: string;
  deviceName: string;
  peers: Record<string, Peer>;
  folders: Record<string, Folder>;
  stats: Stats;
  connection: Connection;
  pendingShares: PendingShare[];
  isAuthenticated: boolean;
  token: string | null;
  logs: StoredLog[];
  logSeq: number;
}

export const MAX_SPEED_SAMPLES = 30;
export const MAX_LOGS = 100;

const emptyStats = (): Stats => ({
  totalUpload: 0,
  totalDownload: 0,
  currentRateUp: 0,
  currentRateDown: 0,
  activeTransfers: [],
  lastError: null,
  history: [],
});

export function initialState(token: string | null = null): State {
  return {
    deviceId: '',
    deviceName: '',
    peers: {},
    folders: {},
    stats: emptyStats(),
    connection: 'disconnected',
    pendingShares: [],
    isAuthenticated: token !== null,
    token,
    logs: [],
    logSeq: 0,
  };
}

export type Action =
  | { type: 'login'; token: string }
  | { type: 'logout' }
  | { type: 'connection'; connection: Connection }
  | { type: 'message'; message: LiveMessage }
  | { type: 'folders'; folders: Folder[] }
  | { type: 'pending'; pendingShares: PendingShare[] }
  | { type: 'clearLogs' };

function byId<T extends { id: string }>(list: T[] | null | undefined): Record<string, T> {
  const out: Record<string, T> = {};
  for (const item of list ?? []) {
    if (item && typeof item.id === 'string') out[item.id] = item;
  }
  return out;
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function withSample(prev: Stats, next: GlobalStats | null | undefined): Stats {
  const g = next ?? emptyStats();
  const sample = { up: num(g.currentRateUp), down: num(g.currentRateDown) };
  const history = [...prev.history, sample].slice(-MAX_SPEED_SAMPLES);
  return {
    totalUpload: num(g.totalUpload),
    totalDownload: num(g.totalDownload),
    currentRateUp: sample.up,
    currentRateDown: sample.down,
    activeTransfers: Array.isArray(g.activeTransfers) ? g.activeTransfers : [],
    lastError: g.lastError ?? null,
    history,
  };
}

function applyMessage(state: State, message: LiveMessage): State {
  switch (message.type) {
    case 'state': {
      const p = message.payload;
      if (!p || typeof p !== 'object') return state;
      const pending = Array.isArray(p.pendingShares) && p.pendingShares.length > 0 ? p.pendingShares : null;
      return {
        ...state,
        deviceId: typeof p.deviceId === 'string' ? p.deviceId : state.deviceId,
        deviceName: typeof p.deviceName === 'string' ? p.deviceName : state.deviceName,
        peers: byId(p.peers),
        folders: byId(p.folders),
        stats: withSample(state.stats, p.stats),
        pendingShares: pending ?? state.pendingShares,
      };
    }
    case 'stats':
      return { ...state, stats: withSample(state.stats, message.payload) };
    case 'log': {
      const e = message.payload;
      if (!e || typeof e !== 'object') return state;
      const entry: StoredLog = {
        timestamp: String(e.timestamp ?? ''),
        level: String(e.level ?? ''),
        message: String(e.message ?? ''),
        category: String(e.category ?? ''),
        seq: state.logSeq + 1,
      };
      return { ...state, logSeq: entry.seq, logs: [entry, ...state.logs].slice(0, MAX_LOGS) };
    }
    default:
      return state;
  }
}

export function reducer(state: State, action: Action): State {
  switch (action.type) {
    case 'login':
      return { ...state, token: action.token, isAuthenticated: true };
    case 'logout':
      // Nothing of the old session may linger on screen for the next user.
      return { ...initialState(null), logSeq: state.logSeq };
    case 'connection':
      return state.connection === action.connection ? state : { ...state, connection: action.connection };
    case 'message':
      return applyMessage(state, action.message);
    case 'folders':
      return { ...state, folders: byId(action.folders) };
    case 'pending':
      return { ...state, pendingShares: action.pendingShares };
    case 'clearLogs':
      return { ...state, logs: [] };
  }
}

export function sortedPeers(state: State): Peer[] {
  return Object.values(state.peers).sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export function sortedFolders(state: State): Folder[] {
  return Object.values(state.folders).sort(
    (a, b) => (a.label ?? '').localeCompare(b.label ?? '') || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0),
  );
}

export type FolderSyncState = 'synced' | 'syncing' | 'error';

/** How long a reported sync error keeps its folder marked. */
export const ERROR_WINDOW_MS = 10 * 60_000;

/**
 * A folder is in error when the last reported sync error names it and is
 * recent, syncing while a transfer of it runs, else synced.
 */
export function folderSyncState(state: State, folderId: string, nowMs: number = Date.now()): FolderSyncState {
  const e = state.stats.lastError;
  if (e && e.folderId === folderId) {
    const at = Date.parse(e.occurredAt);
    if (Number.isNaN(at) || nowMs - at < ERROR_WINDOW_MS) return 'error';
  }
  if ((state.stats.activeTransfers ?? []).some((t) => t.folderId === folderId)) return 'syncing';
  return 'synced';
}
