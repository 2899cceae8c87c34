import { describe, expect, it } from 'vitest';
import { deviceKind, formatBytes, formatTimeAgo } from './format';

describe('formatBytes', () => {
  const KB = 1024;
  const MB = KB * 1024;
  const GB = MB * 1024;
  const TB = GB * 1024;
  it.each([
    [0, '0.00 B'],
    [1, '1.00 B'],
    [1023, '1023.00 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [MB - 1, '1.00 MB'], // 1023.999 KB rounds up into the next unit, not "1024.00 KB"
    [MB, '1.00 MB'],
    [5.25 * GB, '5.25 GB'],
    [TB, '1.00 TB'],
    [1024 ** 5, '1.00 PB'],
    [1024 ** 6, '1.00 EB'],
    [1024 ** 7, '1.00 ZB'],
    [1024 ** 8, '1.00 YB'],
    [1024 ** 9, '1024.00 YB'], // no unit beyond YB
    [-5, '0.00 B'],
    [Number.NaN, '0.00 B'],
  ])('%s bytes -> %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('formatTimeAgo', () => {
  const now = new Date(2026, 11, 16, 9, 5, 0).getTime();
  it.each([
    [0, 'just now'],
    [59_999, 'just now'],
    [60_000, '1m ago'],
    [119_999, '1m ago'],
    [59 * 60_000 + 59_000, '59m ago'],
  ])('%s ms ago -> %s', (age, text) => {
    expect(formatTimeAgo(now - age, now)).toBe(text);
  });

  it('shows the local clock time from an hour on', () => {
    expect(formatTimeAgo(new Date(2026, 11, 16, 8, 5, 0).getTime(), now)).toBe('08:05');
    expect(formatTimeAgo(new Date(2026, 11, 15, 23, 7, 0).getTime(), now)).toBe('23:07');
  });

  it('treats a time slightly in the future (clock skew) as just now', () => {
    expect(formatTimeAgo(now + 5_000, now)).toBe('just now');
  });
});

describe('deviceKind', () => {
  it.each([
    ['Pixel Phone', 'phone'],
    ['my MOBILE', 'phone'],
    ['android-tablet', 'phone'],
    ['home-SERVER', 'server'],
    ['intel nuc', 'server'],
    ['Synology NAS', 'server'],
    ['laptop', 'desktop'],
    ['', 'desktop'],
  ] as const)('%s -> %s', (name, kind) => {
    expect(deviceKind(name)).toBe(kind);
  });
});
