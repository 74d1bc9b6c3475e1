// The launcher screen's state machine: checks, update with pause and resume, play, error routing, offline
// retry, focus re-check.
import { windowActivity } from './activity.svelte';
import { appWindow, invoke, listen, type Unsubscribe } from './bridge';
import {
  asText,
  errorReport,
  isDiskFull,
  isUnreachable,
  toLauncherError,
  type LauncherError,
} from './errors';
import { i18n } from './i18n.svelte';
import { downloadLimit } from './limit.svelte';
import { sound } from './sound.svelte';
import { theme } from './theme.svelte';

export type ScreenState =
  | 'boot'
  | 'checking'
  | 'up_to_date'
  | 'outdated'
  | 'downloading'
  | 'paused'
  | 'launching'
  | 'playing'
  | 'error'
  | 'offline';

export interface FileEntry {
  path: string;
  size: number;
  sha256: string;
}

export interface CheckResult {
  local_version: string | null;
  remote_version: string;
  up_to_date: boolean;
  files_to_download: FileEntry[];
  total_bytes: number;
  manifest_paths: string[];
}

export interface DownloadProgress {
  total_bytes: number;
  completed_bytes: number;
  files_done: number;
  files_total: number;
  current_file: string;
  speed_bps: number;
}

export interface LauncherOffer {
  version: string;
  notes?: string | null;
  [member: string]: unknown;
}

const OFFLINE_RETRY_MS = 10_000;
const FOCUS_RECHECK_MS = 60_000;
const REPORT_COPIED_MS = 2_000;
// States in which regaining the focus starts no check; a paused download waits for the player's Resume.
const BUSY: ReadonlySet<ScreenState> = new Set(['downloading', 'paused', 'playing', 'launching', 'checking']);

const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

function isCheckResult(value: unknown): value is CheckResult {
  const r = value as CheckResult | null;
  return (
    typeof r === 'object' &&
    r !== null &&
    typeof r.up_to_date === 'boolean' &&
    typeof r.remote_version === 'string' &&
    typeof r.total_bytes === 'number' &&
    Array.isArray(r.files_to_download) &&
    Array.isArray(r.manifest_paths)
  );
}

/**
 * The download the player started with Update, kept across pauses: its entries as the check listed them, the
 * paths finished so far, and what the running job adds to its own counters to show the whole download.
 */
interface Download {
  files: FileEntry[];
  manifestPaths: string[];
  version: string;
  totalBytes: number;
  finished: Set<string>;
  base: { bytes: number; files: number };
}

function isOffer(value: unknown): value is LauncherOffer {
  return typeof value === 'object' && value !== null && typeof (value as LauncherOffer).version === 'string';
}

/**
 * Writes text that is still on its way. The write starts within the press that asked for it: some engines
 * allow clipboard writes only during a user action, and the report arrives a round trip later.
 */
function writeClipboard(text: Promise<string>): Promise<void> {
  if (typeof ClipboardItem !== 'undefined' && typeof navigator.clipboard?.write === 'function') {
    const blob = text.then((t) => new Blob([t], { type: 'text/plain' }));
    // The write's own promise reports the failure; keep the engine from also calling it unhandled.
    blob.catch(() => {});
    return navigator.clipboard.write([new ClipboardItem({ 'text/plain': blob })]);
  }
  return text.then((t) => navigator.clipboard.writeText(t));
}

export class LauncherScreen {
  state = $state<ScreenState>('boot');
  checkResult = $state.raw<CheckResult | null>(null);
  verify = $state.raw({ done: 0, total: 0 });
  progress = $state.raw<DownloadProgress>({
    total_bytes: 0,
    completed_bytes: 0,
    files_done: 0,
    files_total: 0,
    current_file: '',
    speed_bps: 0,
  });
  error = $state.raw<LauncherError | null>(null);
  reportCopied = $state(false);
  offer = $state.raw<LauncherOffer | null>(null);
  installing = $state(false);
  installError = $state<string | null>(null);
  cancellingInstall = $state(false);
  /** The player asked to pause; the running job has not ended yet. */
  pausing = $state(false);
  /**
   * `start_download` has not answered yet. A pause waits for it: the command clears the back end's cancel flag
   * as it starts the job, so a cancel sent before it would be lost.
   */
  starting = $state(false);

  #offlineTimer: ReturnType<typeof setInterval> | null = null;
  #reportTimer: ReturnType<typeof setTimeout> | null = null;
  #lastFocusRecheck = 0;
  #subscriptions: Unsubscribe[] = [];
  #destroyed = false;
  #download: Download | null = null;

  async start(): Promise<void> {
    void i18n.chooseAtStartup();
    void theme.loadSaved();
    void sound.loadSaved();
    void downloadLimit.loadSaved();
    this.#checkLauncherUpdate();

    await this.#subscribe(
      'window focus',
      appWindow.onFocusChanged((focused) => {
        windowActivity.focused = focused;
        if (focused) this.#onFocus();
      }),
    );
    const events: [string, (payload: unknown) => void][] = [
      ['download-progress', (p) => this.#onProgress(p)],
      ['download-complete', () => this.#onDownloadComplete()],
      ['download-error', (p) => this.#onDownloadError(p)],
      ['verify-progress', (p) => this.#onVerifyProgress(p)],
      ['game-started', () => (this.state = 'playing')],
      ['game-exited', () => (this.state = 'up_to_date')],
      ['file-completed', (p) => this.#onFileCompleted(p)],
    ];
    for (const [event, handler] of events) {
      await this.#subscribe(event, listen(event, handler));
      if (this.#destroyed) return;
    }

    let running: unknown;
    try {
      running = await invoke('game_is_running');
    } catch (error) {
      console.error('game_is_running failed:', error);
      return;
    }
    if (this.#destroyed) return;
    if (running === true) this.state = 'playing';
    else void this.check(false);
  }

  destroy(): void {
    this.#destroyed = true;
    for (const unsubscribe of this.#subscriptions) unsubscribe();
    this.#subscriptions = [];
    this.#stopOfflineTimer();
    if (this.#reportTimer) clearTimeout(this.#reportTimer);
  }

  async check(fullVerify: boolean): Promise<void> {
    this.state = 'checking';
    this.error = null;
    this.verify = { done: 0, total: 0 };
    let result: unknown;
    try {
      result = await invoke('check_updates', { fullVerify });
    } catch (error) {
      this.#route(error);
      return;
    }
    if (!isCheckResult(result)) {
      this.#route(`malformed answer to check_updates: ${asText(result)}`);
      return;
    }
    this.checkResult = result;
    this.#stopOfflineTimer();
    this.state = result.up_to_date ? 'up_to_date' : 'outdated';
  }

  update(): void {
    const result = this.checkResult;
    if (!result) return;
    this.#download = {
      files: result.files_to_download,
      manifestPaths: result.manifest_paths,
      version: result.remote_version,
      totalBytes: result.total_bytes,
      finished: new Set(),
      base: { bytes: 0, files: 0 },
    };
    this.#startDownload(this.#download);
  }

  /** Asks the back end to stop the job; its end ("download-error") then shows the paused state. */
  pause(): void {
    if (this.state !== 'downloading' || this.pausing || this.starting) return;
    this.pausing = true;
    invoke('cancel_download').catch((error) => {
      console.error('cancel_download failed:', error);
      this.pausing = false;
    });
  }

  /**
   * Starts a new job with the entries the paused one did not finish. Their partial files are resumed by the
   * back end, so what was fetched before the pause is not fetched again.
   */
  resume(): void {
    if (this.state !== 'paused' || !this.#download) return;
    this.#startDownload(this.#download);
  }

  #startDownload(download: Download): void {
    const files = download.files.filter((f) => !download.finished.has(f.path));
    // Finished entries count as done from the start, so the bar goes on from where the pause left it.
    const finishedBytes = download.files
      .filter((f) => download.finished.has(f.path))
      .reduce((sum, f) => sum + f.size, 0);
    download.base = { bytes: finishedBytes, files: download.files.length - files.length };
    this.state = 'downloading';
    this.error = null;
    this.pausing = false;
    this.progress = {
      total_bytes: download.totalBytes,
      completed_bytes: finishedBytes,
      files_done: download.base.files,
      files_total: download.files.length,
      current_file: '',
      speed_bps: 0,
    };
    this.starting = true;
    invoke('start_download', {
      files,
      manifestPaths: download.manifestPaths,
      version: download.version,
    }).then(
      () => (this.starting = false),
      (error) => {
        this.starting = false;
        this.#route(error);
      },
    );
  }

  play(): void {
    this.state = 'launching';
    this.error = null;
    invoke('launch_game').catch((error) => this.#route(error));
  }

  async copyReport(): Promise<void> {
    const shown = this.error;
    if (!shown) return;
    let reportFailed = false;
    const text = invoke('get_error_report').then(
      (head) => errorReport(String(head), shown),
      (error) => {
        reportFailed = true;
        console.error('get_error_report failed:', error);
        throw error;
      },
    );
    try {
      await writeClipboard(text);
    } catch (error) {
      if (!reportFailed) console.error('clipboard failed:', error);
      return;
    }
    this.reportCopied = true;
    if (this.#reportTimer) clearTimeout(this.#reportTimer);
    this.#reportTimer = setTimeout(() => (this.reportCopied = false), REPORT_COPIED_MS);
  }

  dismissOffer(): void {
    this.offer = null;
    this.installError = null;
  }

  async installOffer(): Promise<void> {
    const offer = this.offer;
    if (!offer) return;
    this.installError = null;
    this.installing = true;
    try {
      await invoke('install_launcher_update', { info: offer });
    } catch (error) {
      // A download the player cancelled is no failure to show.
      this.installError = toLauncherError(error).code === 'CANCELLED' ? null : asText(error);
      this.installing = false;
    } finally {
      this.cancellingInstall = false;
    }
  }

  /** Asks the back end to stop the installer download; its rejection then brings the buttons back. */
  cancelInstall(): void {
    if (!this.installing || this.cancellingInstall) return;
    this.cancellingInstall = true;
    invoke('cancel_launcher_update').catch((error) => {
      console.error('cancel_launcher_update failed:', error);
      this.cancellingInstall = false;
    });
  }

  #route(value: unknown): void {
    this.pausing = false;
    const error = toLauncherError(value);
    this.error = error;
    if (isUnreachable(error)) {
      this.state = 'offline';
      this.#offlineTimer ??= setInterval(() => {
        if (this.state === 'offline') void this.check(false);
      }, OFFLINE_RETRY_MS);
    } else {
      this.state = 'error';
    }
  }

  #stopOfflineTimer(): void {
    if (this.#offlineTimer) clearInterval(this.#offlineTimer);
    this.#offlineTimer = null;
  }

  #onFocus(): void {
    if (BUSY.has(this.state)) return;
    const now = Date.now();
    if (now - this.#lastFocusRecheck < FOCUS_RECHECK_MS) return;
    this.#lastFocusRecheck = now;
    void this.check(false);
    this.#checkLauncherUpdate();
  }

  #checkLauncherUpdate(): void {
    invoke('check_launcher_update').then(
      (offer) => {
        if (offer === null || offer === undefined) return;
        if (isOffer(offer)) this.offer = offer;
        else console.warn('Ignoring malformed launcher update offer:', offer);
      },
      (error) => console.warn('check_launcher_update failed:', error),
    );
  }

  #onProgress(payload: unknown): void {
    const p = (payload ?? {}) as Partial<Record<keyof DownloadProgress, unknown>>;
    // A resumed job counts only its own entries; what the earlier jobs finished is added back.
    const base = this.#download?.base ?? { bytes: 0, files: 0 };
    this.progress = {
      total_bytes: base.bytes + count(p.total_bytes),
      completed_bytes: base.bytes + count(p.completed_bytes),
      files_done: base.files + count(p.files_done),
      files_total: base.files + count(p.files_total),
      current_file: typeof p.current_file === 'string' ? p.current_file : '',
      speed_bps: count(p.speed_bps),
    };
  }

  #onFileCompleted(payload: unknown): void {
    const path = (payload as { path?: unknown } | null)?.path;
    if (typeof path === 'string') this.#download?.finished.add(path);
  }

  /**
   * A job stopped by the player's pause ends as a failure of the files it did not finish: that is the paused
   * state, keeping the figures of the last report. Any other end of a job, a full disk among them, is an
   * error as before.
   */
  #onDownloadError(payload: unknown): void {
    const error = toLauncherError(payload);
    if (
      this.pausing &&
      this.state === 'downloading' &&
      error.code === 'DOWNLOAD_FAILURES' &&
      !isDiskFull(error)
    ) {
      this.pausing = false;
      this.state = 'paused';
      this.progress = { ...this.progress, current_file: '', speed_bps: 0 };
      return;
    }
    this.#route(payload);
  }

  #onVerifyProgress(payload: unknown): void {
    const p = (payload ?? {}) as { done?: unknown; total?: unknown };
    this.verify = { done: count(p.done), total: count(p.total) };
  }

  #onDownloadComplete(): void {
    this.pausing = false;
    this.#download = null;
    const result = this.checkResult;
    if (result) {
      this.checkResult = {
        ...result,
        local_version: result.remote_version,
        up_to_date: true,
        files_to_download: [],
        total_bytes: 0,
      };
    }
    this.state = 'up_to_date';
    sound.play('updated');
  }

  async #subscribe(what: string, subscription: Promise<Unsubscribe>): Promise<void> {
    try {
      const unsubscribe = await subscription;
      if (this.#destroyed) unsubscribe();
      else this.#subscriptions.push(unsubscribe);
    } catch (error) {
      console.error(`Cannot subscribe to ${what}:`, error);
    }
  }
}
