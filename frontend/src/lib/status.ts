// The footer's status line: which text, in which colour, for the screen's state.
import { percentDone, sizeInGb } from './format';
import type { Translate } from './errors';

export type Tone = 'good' | 'warning' | 'plain';

interface StatusInput {
  state: string;
  checkResult: { remote_version: string; files_to_download: unknown[]; total_bytes: number } | null;
  verify: { done: number; total: number };
  progress?: { total_bytes: number; completed_bytes: number; files_done: number; files_total: number };
  pausing?: boolean;
}

export function statusLine(
  { state, checkResult, verify, progress, pausing }: StatusInput,
  t: Translate,
): { text: string; tone: Tone } {
  switch (state) {
    case 'boot':
    case 'checking':
      return {
        text:
          verify.total > 0
            ? t('status.verifying', { done: verify.done, total: verify.total })
            : t('status.checking'),
        tone: 'plain',
      };
    case 'up_to_date':
      // After a game started before the launcher exits there is no check result, hence no version to show.
      return checkResult
        ? { text: t('status.up_to_date', { version: checkResult.remote_version }), tone: 'good' }
        : { text: '', tone: 'good' };
    case 'outdated':
      return checkResult
        ? {
            text: t('status.outdated', {
              files: checkResult.files_to_download.length,
              size: sizeInGb(checkResult.total_bytes),
            }),
            tone: 'warning',
          }
        : { text: '', tone: 'warning' };
    case 'downloading':
      return { text: t(pausing ? 'status.pausing' : 'status.downloading'), tone: 'plain' };
    case 'paused': {
      // The same percentage as the progress panel shows, and the files not finished yet.
      const p = progress ?? { total_bytes: 0, completed_bytes: 0, files_done: 0, files_total: 0 };
      const percent = percentDone(p.completed_bytes, p.total_bytes).toFixed(1);
      const files = Math.max(0, p.files_total - p.files_done);
      return { text: t('status.paused', { percent, files }), tone: 'warning' };
    }
    case 'launching':
      return { text: t('status.launching'), tone: 'plain' };
    case 'playing':
      return { text: t('status.playing'), tone: 'good' };
    default:
      return { text: '', tone: 'plain' };
  }
}
