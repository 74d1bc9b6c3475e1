// The two sound cues and the player's sound settings.
import clickUrl from '../assets/Click.wav';
import updatedUrl from '../assets/Updated.wav';
import { invoke } from './bridge';
import { clampVolume } from './volume';

const SOURCES = { click: clickUrl, updated: updatedUrl } as const;
type Cue = keyof typeof SOURCES;

class Sound {
  enabled = $state(true);
  volume = $state(0.5);
  #players = new Map<Cue, HTMLAudioElement>();

  async loadSaved(): Promise<void> {
    let saved: unknown;
    try {
      saved = await invoke('get_sound');
    } catch {
      return; // the defaults stay
    }
    if (saved === null || typeof saved !== 'object') return;
    const { enabled, volume } = saved as { enabled?: unknown; volume?: unknown };
    this.enabled = Boolean(enabled);
    this.volume = clampVolume(Number(volume));
  }

  update(change: { enabled?: boolean; volume?: number }): void {
    if (change.enabled !== undefined) this.enabled = change.enabled;
    if (change.volume !== undefined) this.volume = clampVolume(change.volume);
    for (const player of this.#players.values()) player.volume = this.volume;
    invoke('set_sound', { enabled: this.enabled, volume: this.volume }).catch((error) =>
      console.error('Failed to persist sound settings:', error),
    );
  }

  play(cue: Cue): void {
    if (!this.enabled || this.volume === 0) return;
    let player = this.#players.get(cue);
    if (!player) {
      player = new Audio(SOURCES[cue]);
      player.preload = 'auto';
      this.#players.set(cue, player);
    }
    try {
      player.volume = this.volume;
      player.currentTime = 0;
      player.play()?.catch(() => {});
    } catch {
      // A sound that cannot be played is skipped.
    }
  }

  click = (): void => this.play('click');
}

export const sound = new Sound();
