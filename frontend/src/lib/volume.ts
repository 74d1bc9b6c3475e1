// Volume arithmetic of the sound settings.

/** Not-a-number is silence; everything else is held within 0..1. */
export function clampVolume(value: number): number {
  if (Number.isNaN(value)) return 0;
  return Math.min(1, Math.max(0, value));
}

/** The 0..100 level shown by the sound selector. */
export function volumeLevel(volume: number): number {
  return Math.round(volume * 100);
}

/**
 * Sound waves drawn by the speaker: 0 means muted (a cross instead of waves), shown only when nothing plays.
 * A volume too small to reach level 1 still plays, so it still shows one wave.
 */
export function speakerWaves(enabled: boolean, volume: number): 0 | 1 | 2 | 3 {
  if (!enabled || volume === 0) return 0;
  const level = volumeLevel(volume);
  if (level < 33) return 1;
  if (level < 66) return 2;
  return 3;
}
