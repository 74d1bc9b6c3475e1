import { describe, expect, test } from 'vitest';
import {
  formatBytes,
  formatSpeed,
  formatTimeLeft,
  limitInMb,
  percentDone,
  shortenPath,
  sizeInGb,
} from '../../src/lib/format';

describe('byte amounts', () => {
  test.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1024 * 1024, '1.0 MB'],
    [5.25 * 1024 * 1024, '5.3 MB'],
    [1024 ** 3, '1.00 GB'],
    [1610612736, '1.50 GB'],
    [3 * 1024 ** 4, '3072.00 GB'],
  ])('%d bytes -> %s', (n, text) => expect(formatBytes(n)).toBe(text));
});

describe('speed', () => {
  test.each([
    [0, '—'],
    [512, '512 B/s'],
    [2_500_000, '2.4 MB/s'],
  ])('%d B/s -> %s', (bps, text) => expect(formatSpeed(bps)).toBe(text));
});

describe('time left', () => {
  test.each([
    // total, completed, speed, text
    [1000, 0, 0, ''],
    [1000, 1000, 50, ''],
    [1000, 1200, 50, ''],
    [45, 0, 1, '45s'],
    [1000, 0, 16.7, '1m 00s'], // 59.9 s rounds to a whole minute
    [125, 0, 1, '2m 05s'],
    [245, 0, 1, '4m 05s'],
    [3599, 0, 1, '59m 59s'],
    [3725, 0, 1, '1h 02m'],
    [7620, 0, 1, '2h 07m'],
  ])('%d of %d bytes at %d B/s -> "%s"', (total, done, speed, text) =>
    expect(formatTimeLeft(total, done, speed)).toBe(text),
  );
});

describe('file path shortening', () => {
  const of = (n: number) => 'abcdefghij'.repeat(7).slice(0, n);
  test.each([
    [of(0), of(0)],
    [of(60), of(60)],
    [of(61), '…' + of(61).slice(-57)],
    ['data/' + 'ü'.repeat(70), '…' + 'ü'.repeat(57)],
  ])('%s', (path, shown) => expect(shortenPath(path)).toBe(shown));

  test('a shortened path is 58 characters long', () => {
    expect(Array.from(shortenPath(of(70)))).toHaveLength(58);
  });
});

test.each([
  [0, '0.00'],
  [1610612736, '1.50'],
  [123456789, '0.11'],
  [10 * 1024 ** 3, '10.00'],
])('{size} of %d bytes is %s', (bytes, size) => expect(sizeInGb(bytes)).toBe(size));

test.each([
  [0, 0, 0],
  [50, 0, 0],
  [25, 100, 25],
  [100, 100, 100],
])('%d of %d bytes is %d percent', (done, total, percent) => expect(percentDone(done, total)).toBe(percent));

// The limit selector's megabytes are the speed display's (1,048,576 bytes): presets read whole, other stored
// values as their value.
test.each([
  [1_048_576, '1'],
  [25 * 1_048_576, '25'],
  [1_572_864, '1.5'],
  [262_144, '0.25'],
  [1_000_000, '0.954'],
  [123_456_789, '118'],
])('a limit of %d bytes per second is %s MB/s', (bps, text) => expect(limitInMb(bps)).toBe(text));
