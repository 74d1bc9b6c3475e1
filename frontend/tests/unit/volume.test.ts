import { expect, test } from 'vitest';
import { clampVolume, speakerWaves } from '../../src/lib/volume';

test.each([
  [0.5, 0.5],
  [1.7, 1],
  [-0.2, 0],
  [Number.NaN, 0],
  [Number.POSITIVE_INFINITY, 1],
  [Number.NEGATIVE_INFINITY, 0],
  [0, 0],
  [1, 1],
])('volume %d is used as %d', (given, used) => expect(clampVolume(given)).toBe(used));

test.each([
  // enabled, volume, waves (0 = the muted cross)
  [false, 0.8, 0],
  [true, 0, 0],
  [true, 0.004, 1],
  [true, 0.0001, 1],
  [true, 0.005, 1],
  [true, 0.32, 1],
  [true, 0.33, 2],
  [true, 0.65, 2],
  [true, 0.66, 3],
  [true, 1, 3],
])('enabled %s at volume %d shows %d waves', (enabled, volume, waves) =>
  expect(speakerWaves(enabled, volume)).toBe(waves),
);
