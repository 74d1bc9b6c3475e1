// The three drifting discs behind the screen: where each one stands at a given moment, and how it is drawn.

export type Rgb = readonly [number, number, number];

/** A disc's pose: its centre moved by (x, y) pixels and its size scaled by `scale`. */
interface Pose {
  x: number;
  y: number;
  scale: number;
}

export interface Disc {
  /** The palette colour it takes. */
  colour: '--accent' | '--accent-light' | '--accent-dark';
  opacity: number;
  /** Centre at rest, from the window's size. */
  centre: (width: number, height: number) => [number, number];
  /** Radius of the blurred shape: the disc's own radius plus three deviations of its 80 px blur. */
  radius: number;
  /** Alpha at 0 %, 10 %, ... 100 % of the radius: a disc's edge convolved with a Gaussian of 80 px deviation. */
  profile: readonly number[];
  /** One sweep from `from` to `to` in ms; the drift runs back and forth. */
  period: number;
  from: Pose;
  to: Pose;
}

// 360, 300 and 260 px discs anchored at the top left, the bottom right and the centre.
export const DISCS: readonly Disc[] = [
  {
    colour: '--accent',
    opacity: 0.45,
    centre: () => [60, 60],
    radius: 420,
    profile: [0.92, 0.892, 0.804, 0.654, 0.464, 0.279, 0.137, 0.055, 0.017, 0.004, 0],
    period: 14_000,
    from: { x: 0, y: 0, scale: 1 },
    to: { x: 23, y: 15, scale: 1.046 },
  },
  {
    colour: '--accent-light',
    opacity: 0.38,
    centre: (width, height) => [width - 50, height - 40],
    radius: 390,
    profile: [0.828, 0.792, 0.689, 0.535, 0.363, 0.21, 0.102, 0.041, 0.014, 0.004, 0],
    period: 18_000,
    from: { x: 0, y: 0, scale: 1.031 },
    to: { x: -27, y: -12, scale: 0.977 },
  },
  {
    colour: '--accent-dark',
    opacity: 0.4,
    centre: (width, height) => [width / 2, height / 2],
    radius: 370,
    profile: [0.733, 0.696, 0.593, 0.449, 0.297, 0.169, 0.082, 0.033, 0.011, 0.003, 0],
    period: 22_000,
    from: { x: -19, y: 8, scale: 0.981 },
    to: { x: 19, y: -9, scale: 1.038 },
  },
];

/** A cubic Bézier timing curve through (0, 0) and (1, 1), as style sheets define `ease` and `ease-in-out`. */
export function cubicBezier(x1: number, y1: number, x2: number, y2: number): (t: number) => number {
  const at = (a: number, b: number, s: number) => 3 * a * s * (1 - s) ** 2 + 3 * b * s * s * (1 - s) + s ** 3;
  return (t) => {
    if (t <= 0) return 0;
    if (t >= 1) return 1;
    // The curve's x grows with s: bisect for the s whose x is t.
    let lo = 0;
    let hi = 1;
    for (let i = 0; i < 30; i++) {
      const mid = (lo + hi) / 2;
      if (at(x1, x2, mid) < t) lo = mid;
      else hi = mid;
    }
    return at(y1, y2, (lo + hi) / 2);
  };
}

export const easeInOut = cubicBezier(0.42, 0, 0.58, 1);
export const ease = cubicBezier(0.25, 0.1, 0.25, 1);

/** Where a disc stands `elapsed` ms into its drift: eased sweeps, forth on even ones, back on odd ones. */
export function poseAt(disc: Disc, elapsed: number): Pose {
  const sweeps = Math.max(0, elapsed) / disc.period;
  const sweep = Math.floor(sweeps);
  const along = sweeps - sweep;
  const progress = easeInOut(sweep % 2 === 0 ? along : 1 - along);
  const mix = (a: number, b: number) => a + (b - a) * progress;
  return {
    x: mix(disc.from.x, disc.to.x),
    y: mix(disc.from.y, disc.to.y),
    scale: mix(disc.from.scale, disc.to.scale),
  };
}

/** "#rrggbb" (or "#rgb") as numbers; anything else is black. */
export function parseHex(text: string): Rgb {
  const hex = text.trim().replace(/^#/, '');
  const full = hex.length === 3 ? [...hex].map((c) => c + c).join('') : hex;
  if (!/^[0-9a-f]{6}$/i.test(full)) return [0, 0, 0];
  return [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16)) as unknown as Rgb;
}

export function mixRgb(a: Rgb, b: Rgb, progress: number): Rgb {
  return a.map((v, i) => v + (b[i] - v) * progress) as unknown as Rgb;
}

/**
 * Paints the discs into a 2D context whose units are window pixels; `still` draws them where they rest
 * (no drift pose at all), as when motion is reduced.
 */
export function paintDiscs(
  ctx: CanvasRenderingContext2D,
  width: number,
  height: number,
  colours: readonly Rgb[],
  elapsed: number,
  still: boolean,
): void {
  ctx.clearRect(0, 0, width, height);
  DISCS.forEach((disc, i) => {
    const pose = still ? { x: 0, y: 0, scale: 1 } : poseAt(disc, elapsed);
    const [cx, cy] = disc.centre(width, height);
    const x = cx + pose.x;
    const y = cy + pose.y;
    const r = disc.radius * pose.scale;
    const [red, green, blue] = colours[i].map(Math.round);
    const gradient = ctx.createRadialGradient(x, y, 0, x, y, r);
    disc.profile.forEach((alpha, step) => {
      gradient.addColorStop(step / 10, `rgba(${red}, ${green}, ${blue}, ${alpha * disc.opacity})`);
    });
    ctx.fillStyle = gradient;
    ctx.fillRect(x - r, y - r, 2 * r, 2 * r);
  });
}

/** How far the edge of a disc moves between two poses, in window pixels: its centre's way plus its radius's. */
function shift(disc: Disc, a: Pose, b: Pose): number {
  return Math.hypot(b.x - a.x, b.y - a.y) + disc.radius * Math.abs(b.scale - a.scale);
}

/**
 * The time to the drift's next step: as long as no disc's edge moves more than `most` pixels, between `shortest`
 * and `longest` ms, in steps of 50 ms. Each step repaints the window, so the eased ends of a sweep, where the
 * discs barely move, take fewer of them. Twenty-four pixels of an edge under the 80-pixel blur change a pixel by
 * at most 8 levels of 255: a gentle shift of the glow, not a jump.
 */
export function stepDelay(elapsed: number, most = 24, shortest = 400, longest = 8_000): number {
  const from = DISCS.map((disc) => poseAt(disc, elapsed));
  let delay = shortest;
  while (delay + 50 <= longest) {
    const next = delay + 50;
    if (DISCS.some((disc, i) => shift(disc, from[i], poseAt(disc, elapsed + next)) > most)) break;
    delay = next;
  }
  return delay;
}
