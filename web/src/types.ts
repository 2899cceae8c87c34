// Shapes of what the node sends. Every field may be missing or null when a
// node of another build answers, so readers treat them defensively.

export interface SharedFolderInfo {
  folderId: string;
  label: string;
  mode: string;
}

export interface Peer {
  id: string;
  name: string;
  addresses?: string[] | null;
  publicAddr?: string;
  status: string;
  connectionType?: string;
  lastSeen?: string;
  isPaired?: boolean;
  sharedFolders?: SharedFolderInfo[] | null;
}

export interface Folder {
  id: string;
  label: string;
  localPath: string;
  sharedWith?: Record<string, boolean> | null;
  fileCount?: number;
  totalSize?: number;
}

export interface LiveTransfer {
  id: string;
  type: 'upload' | 'download' | string;
  path: string;
  folderLabel?: string;
  folderId?: string;
  peerId?: string;
  peerName?: string;
  totalSize: number;
  transferred: number;
  status?: string;
  startTime?: string;
}

export interface SyncError {
  folderId: string;
  peerName: string;
  error: string;
  occurredAt: string;
}

export interface GlobalStats {
  totalUpload: number;
  totalDownload: number;
  currentRateUp: number;
  currentRateDown: number;
  activeTransfers: LiveTransfer[] | null;
  lastError: SyncError | null;
}

export interface PendingShare {
  remoteFolderId: string;
  peerId: string;
  peerName: string;
  folderLabel: string;
  fileCount: number;
  totalSize: number;
}

export interface AppStatePayload {
  deviceId: string;
  deviceName: string;
  peers: Peer[] | null;
  folders: Folder[] | null;
  stats: GlobalStats | null;
  pendingShares: PendingShare[] | null;
}

export interface LogEntry {
  timestamp: string;
  level: string;
  message: string;
  category: string;
}

export type LiveMessage =
  | { type: 'state'; payload: AppStatePayload }
  | { type: 'stats'; payload: GlobalStats }
  | { type: 'log'; payload: LogEntry };

export interface SyncEvent {
  id: number;
  folderId: string;
  peerId: string;
  action: string;
  relativePath: string;
  size: number;
  timestamp: number;
  success: boolean;
  errorMessage?: string;
}

export interface TransferRow {
  id: string;
  folderId: string;
  peerId: string;
  relativePath: string;
  direction: string;
  totalBytes: number;
  transferredBytes: number;
  progress: number;
  startedAt: number;
}

export interface Device {
  peerId: string;
  name: string;
  publicKey: string;
  pairedAt?: number;
  status: string;
  lastSeen?: number;
}

export interface ConfigReply {
  deviceName: string;
  startOnBoot?: boolean;
  startMinimized?: boolean;
  minimizeToTray?: boolean;
  customDiscoveryServer?: string;
  maxConcurrentDownloads?: number;
}
