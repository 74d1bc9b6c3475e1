// The download speed limit: read from the back end at start, changed by the title bar's selector. The back end
// applies a change to a running job at once and keeps it for the next start.
import { invoke } from './bridge';

/** The selector's presets in bytes per second (1, 2, 5, 10 and 25 MB/s in the speed display's megabytes). */
export const LIMIT_PRESETS = [1, 2, 5, 10, 25].map((mb) => mb * 1024 * 1024);

/** A limit as the back end answers it: a positive whole number of bytes per second, or null for none. */
export function isLimit(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value > 0;
}

class DownloadLimit {
  current = $state<number | null>(null);
  #latest = 0;

  /** An error answer (a back end without the setting) or anything unreadable means no limit. */
  async loadSaved(): Promise<void> {
    let saved: unknown;
    try {
      saved = await invoke('get_download_limit');
    } catch (error) {
      console.warn('get_download_limit failed:', error);
      return;
    }
    // A choice made meanwhile wins over the start-up answer.
    if (this.#latest === 0) this.current = isLimit(saved) ? saved : null;
  }

  /**
   * Shows the choice at once and asks the back end to apply and keep it. The back end's answer is the limit in
   * force; when the call fails nothing changed there, so the previous limit is shown again.
   */
  async choose(limit: number | null): Promise<void> {
    const ticket = ++this.#latest;
    const previous = this.current;
    this.current = limit;
    let stored: unknown;
    try {
      stored = await invoke('set_download_limit', { limit });
    } catch (error) {
      console.error('Failed to set the download limit:', error);
      if (ticket === this.#latest) this.current = previous;
      return;
    }
    if (ticket !== this.#latest) return;
    if (isLimit(stored) || stored === null) this.current = stored;
  }
}

export const downloadLimit = new DownloadLimit();
