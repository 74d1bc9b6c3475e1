// Number and text formatting of the footer: byte amounts, speed, time left, file paths.

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

export function formatBytes(n: number): string {
  if (n < KB) return `${n} B`;
  if (n < MB) return `${(n / KB).toFixed(1)} KB`;
  if (n < GB) return `${(n / MB).toFixed(1)} MB`;
  return `${(n / GB).toFixed(2)} GB`;
}

export function formatSpeed(bytesPerSecond: number): string {
  return bytesPerSecond > 0 ? `${formatBytes(bytesPerSecond)}/s` : '—';
}

const twoDigits = (n: number) => String(n).padStart(2, '0');

/** Time left at the current speed; empty when the speed is 0 or nothing is left. */
export function formatTimeLeft(totalBytes: number, completedBytes: number, bytesPerSecond: number): string {
  if (bytesPerSecond <= 0 || completedBytes >= totalBytes) return '';
  const s = Math.round((totalBytes - completedBytes) / bytesPerSecond);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ${twoDigits(s % 60)}s`;
  return `${Math.floor(m / 60)}h ${twoDigits(m % 60)}m`;
}

/** A path longer than 60 characters keeps its last 57, after an ellipsis. */
export function shortenPath(path: string): string {
  const chars = Array.from(path);
  return chars.length > 60 ? '…' + chars.slice(-57).join('') : path;
}

/** The {size} of the "update available" line: gigabytes with exactly two decimals. */
export function sizeInGb(totalBytes: number): string {
  return (totalBytes / 1024 / 1024 / 1024).toFixed(2);
}

export function percentDone(completedBytes: number, totalBytes: number): number {
  return totalBytes > 0 ? (completedBytes / totalBytes) * 100 : 0;
}

/**
 * A download limit in megabytes per second as the limit selector writes it, in the same megabytes as the speed
 * under the bar (1,048,576 bytes), so that a limit of 2 MB/s reads as 2.0 MB/s there: the presets read 1, 2, 5,
 * 10, 25; another stored value keeps three significant digits (1.5, 0.25).
 */
export function limitInMb(bytesPerSecond: number): string {
  return String(Number((bytesPerSecond / MB).toPrecision(3)));
}
