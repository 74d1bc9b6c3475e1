// The logo's shadow, painted once into a canvas of its own instead of a style-sheet filter. Where the window is
// painted in software, a filter's blur is worked out again at every repaint of the window (each step of the
// background's drift); a finished picture only has to be copied.

/** The shadow's offset down and the deviation of its blur, in pixels (a 22-pixel blur radius). */
export const GLOW_OFFSET = 6;
export const GLOW_SIGMA = 11;
/** The blur reaches three deviations beyond the logo. */
export const GLOW_MARGIN = 3 * GLOW_SIGMA;

function scratch(width: number, height: number): [HTMLCanvasElement, CanvasRenderingContext2D] {
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(width));
  canvas.height = Math.max(1, Math.round(height));
  return [canvas, canvas.getContext('2d')!];
}

/**
 * Paints `image`'s shadow in `colour` into `target`, which covers the logo's `width` x `height` box and
 * GLOW_MARGIN around it. The blur comes from scaling down twice by 4 and back up twice with smoothing: box and
 * tent filters that add up to about the deviation wanted.
 */
export function paintGlow(
  target: HTMLCanvasElement,
  image: CanvasImageSource,
  width: number,
  height: number,
  colour: string,
): void {
  const fullWidth = width + 2 * GLOW_MARGIN;
  const fullHeight = height + 2 * GLOW_MARGIN;
  const [quarter, q] = scratch(fullWidth / 4, fullHeight / 4);
  q.imageSmoothingEnabled = true;
  q.drawImage(image, GLOW_MARGIN / 4, GLOW_MARGIN / 4, width / 4, height / 4);
  const [sixteenth, s] = scratch(fullWidth / 16, fullHeight / 16);
  s.imageSmoothingEnabled = true;
  s.drawImage(quarter, 0, 0, sixteenth.width, sixteenth.height);
  // The logo's coverage becomes the shadow's, in the shadow's colour and alpha.
  s.globalCompositeOperation = 'source-in';
  s.fillStyle = colour;
  s.fillRect(0, 0, sixteenth.width, sixteenth.height);

  // Back up in two steps: one tent filter more, and no blocks from a single sixteenfold stretch.
  q.clearRect(0, 0, quarter.width, quarter.height);
  q.drawImage(sixteenth, 0, 0, quarter.width, quarter.height);
  target.width = Math.max(1, Math.round(fullWidth));
  target.height = Math.max(1, Math.round(fullHeight));
  const ctx = target.getContext('2d')!;
  ctx.imageSmoothingEnabled = true;
  ctx.clearRect(0, 0, target.width, target.height);
  ctx.drawImage(quarter, 0, GLOW_OFFSET, target.width, target.height);
}
