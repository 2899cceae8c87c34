const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB'];

/** 1024-based size with two decimals: "0.00 B", "1.50 KB". */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0.00 B';
  let unit = 0;
  let value = bytes;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  // Rounding may carry into the next unit ("1024.00 KB"); show that as 1 MB.
  if (value.toFixed(2) === '1024.00' && unit < UNITS.length - 1) {
    value = 1;
    unit++;
  }
  return `${value.toFixed(2)} ${UNITS[unit]}`;
}

export function formatRate(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`;
}

/**
 * When something happened, relative to now: "just now" under a minute,
 * "Nm ago" under an hour, else the local clock time HH:MM.
 */
export function formatTimeAgo(whenMs: number, nowMs: number = Date.now()): string {
  const age = Math.max(0, nowMs - whenMs);
  if (age < 60_000) return 'just now';
  if (age < 3_600_000) return `${Math.floor(age / 60_000)}m ago`;
  const d = new Date(whenMs);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

export type DeviceKind = 'phone' | 'server' | 'desktop';

export function deviceKind(name: string | undefined | null): DeviceKind {
  const n = (name ?? '').toLowerCase();
  if (/phone|mobile|android/.test(n)) return 'phone';
  if (/server|nuc|nas/.test(n)) return 'server';
  return 'desktop';
}

/** Clock time of a log line's RFC 3339 stamp, or the raw text if it is not one. */
export function formatLogTime(stamp: string): string {
  const ms = Date.parse(stamp);
  if (Number.isNaN(ms)) return stamp;
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

export function formatCountdown(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}
