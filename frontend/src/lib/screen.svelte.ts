// The launcher screen's state machine: checks, update, play, error routing, offline retry, focus re-check.
import { windowActivity } from './activity.svelte';
import { appWindow, invoke, listen, type Unsubscribe } from './bridge';
import { asText, errorReport, isUnreachable, toLauncherError, type LauncherError } from './errors';
import { i18n } from './i18n.svelte';
import { sound } from './sound.svelte';
import { theme } from './theme.svelte';

export type ScreenState =
  | 'boot'
  | 'checking'
  | 'up_to_date'
  | 'outdated'
  | 'downloading'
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
const BUSY: ReadonlySet<ScreenState> = new Set(['downloading', 'playing', 'launching', 'checking']);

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

  #offlineTimer: ReturnType<typeof setInterval> | null = null;
  #reportTimer: ReturnType<typeof setTimeout> | null = null;
  #lastFocusRecheck = 0;
  #subscriptions: Unsubscribe[] = [];
  #destroyed = false;

  async start(): Promise<void> {
    void i18n.chooseAtStartup();
    void theme.loadSaved();
    void sound.loadSaved();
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
      ['download-error', (p) => this.#route(p)],
      ['verify-progress', (p) => this.#onVerifyProgress(p)],
      ['game-started', () => (this.state = 'playing')],
      ['game-exited', () => (this.state = 'up_to_date')],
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
    this.state = 'downloading';
    this.error = null;
    this.progress = {
      total_bytes: result.total_bytes,
      completed_bytes: 0,
      files_done: 0,
      files_total: result.files_to_download.length,
      current_file: '',
      speed_bps: 0,
    };
    invoke('start_download', {
      files: result.files_to_download,
      manifestPaths: result.manifest_paths,
      version: result.remote_version,
    }).catch((error) => this.#route(error));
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
      this.installError = asText(error);
      this.installing = false;
    }
  }

  #route(value: unknown): void {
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
    this.progress = {
      total_bytes: count(p.total_bytes),
      completed_bytes: count(p.completed_bytes),
      files_done: count(p.files_done),
      files_total: count(p.files_total),
      current_file: typeof p.current_file === 'string' ? p.current_file : '',
      speed_bps: count(p.speed_bps),
    };
  }

  #onVerifyProgress(payload: unknown): void {
    const p = (payload ?? {}) as { done?: unknown; total?: unknown };
    this.verify = { done: count(p.done), total: count(p.total) };
  }

  #onDownloadComplete(): void {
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
