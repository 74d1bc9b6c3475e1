import { expect, test } from 'vitest';
import { DISCS, ease, easeInOut, parseHex, poseAt, stepDelay } from '../../src/lib/backdrop';

const disc = DISCS[0]; // 14 s sweeps from (0, 0) x1 to (23, 15) x1.046

test.each([
  ['start', 0, disc.from],
  ['end of the first sweep', 14_000, disc.to],
  ['back at the start after two', 28_000, disc.from],
  ['before the start', -5, disc.from],
])('the drift at %s', (_, elapsed, pose) => {
  const at = poseAt(disc, elapsed);
  expect(at.x).toBeCloseTo(pose.x, 6);
  expect(at.y).toBeCloseTo(pose.y, 6);
  expect(at.scale).toBeCloseTo(pose.scale, 6);
});

test('the way back retraces the way forth, eased at both ends', () => {
  expect(poseAt(disc, 3_000)).toEqual(poseAt(disc, 25_000));
  expect(poseAt(disc, 7_000).x).toBeCloseTo(disc.to.x / 2, 6);
  // Slow near the ends, fast in the middle.
  expect(poseAt(disc, 1_400).x).toBeLessThan(disc.to.x / 10);
});

test('timing curves as style sheets define them', () => {
  expect(easeInOut(0.5)).toBeCloseTo(0.5, 4);
  expect(ease(0.5)).toBeCloseTo(0.8024, 3);
  expect(ease(0.25)).toBeCloseTo(0.4085, 3);
});

test.each([
  ['#4682ff', [70, 130, 255]],
  [' #fff', [255, 255, 255]],
  ['red', [0, 0, 0]],
])('colour %s', (text, rgb) => expect(parseHex(text)).toEqual(rgb));

test.each([
  // the first disc starts its sweep at rest: slow for a while, so the first step waits long
  ['the start of a sweep', 0],
  ["the middle of the first disc's sweep, where it is fastest", 7_000],
  ['a turn of the first disc', 14_000],
  ['somewhere later', 123_456],
])('at %s the next step comes when an edge has moved at most 24 px', (_, elapsed) => {
  const delay = stepDelay(elapsed);
  expect(delay).toBeGreaterThanOrEqual(400);
  expect(delay).toBeLessThanOrEqual(8_000);
  for (const d of DISCS) {
    const a = poseAt(d, elapsed);
    const b = poseAt(d, elapsed + delay);
    const moved = Math.hypot(b.x - a.x, b.y - a.y) + d.radius * Math.abs(b.scale - a.scale);
    // the shortest step is allowed whatever it moves; longer ones stay within the bound
    if (delay > 400) expect(moved).toBeLessThanOrEqual(24);
  }
});

test('the drift takes a step every few seconds, and none longer than 8 s', () => {
  let steps = 0;
  for (let t = 0; t < 60_000; t += stepDelay(t)) steps++;
  expect(steps).toBeLessThanOrEqual(15);
  expect(steps).toBeGreaterThanOrEqual(8);
});
