// Browser test harness: serves the production build from 127.0.0.1, drives Debian's Chromium through
// playwright-core, and puts a scriptable stand-in for the shell's bridge in front of the page.
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
export const SHOTS = join(ROOT, 'test-results');
// The tests' own production build ("npm run test:browser" writes it), apart from dist/ so that a build
// made meanwhile for the shell cannot pull files from under a running test.
const BUILD = join(SHOTS, 'build');

const TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.wav': 'audio/wav',
};

/** A static server for the build: every unknown path answers the page, like the shell's asset store. */
export async function serveBuild(): Promise<{ url: string; close: () => Promise<void> }> {
  if (!existsSync(join(BUILD, 'index.html'))) {
    throw new Error(`no production build in ${BUILD}: run "npm run test:browser"`);
  }
  const server: Server = createServer((req, res) => {
    try {
      const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname));
      let file = join(BUILD, path);
      if (!file.startsWith(BUILD + '/') || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
        file = join(BUILD, 'index.html');
      }
      const body = readFileSync(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch (error) {
      res.writeHead(500, { 'content-type': 'text/plain' });
      res.end(String(error));
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
      '--mute-audio',
    ],
  });
}

/**
 * One scripted answer: resolve with a value, reject with one, resolve with the call's own argument of that
 * name (a setter answering what it stored), or hold until the test releases it.
 */
export type Answer = { resolve: unknown } | { reject: unknown } | { echo: string } | { hold: true };
/** Answers per command, used in turn; the last one repeats. */
export type Script = Record<string, Answer[]>;

export const CHECK_UP_TO_DATE = {
  local_version: '1.4.2',
  remote_version: '1.4.2',
  up_to_date: true,
  files_to_download: [],
  total_bytes: 0,
  manifest_paths: ['Vaelora', 'data/world.pak'],
};

export const CHECK_OUTDATED = {
  local_version: '1.4.1',
  remote_version: '1.4.2',
  up_to_date: false,
  files_to_download: [
    { path: 'data/world.pak', size: 1073741824, sha256: 'a'.repeat(64) },
    {
      path: 'data/textures/characters/heroes/portraits/high_resolution_set_02.pak',
      size: 536870912,
      sha256: 'b'.repeat(64),
    },
    { path: 'Vaelora', size: 0, sha256: 'c'.repeat(64) },
  ],
  total_bytes: 1610612736,
  manifest_paths: [
    'Vaelora',
    'data/world.pak',
    'data/textures/characters/heroes/portraits/high_resolution_set_02.pak',
  ],
};

export const REPORT_HEAD =
  'Launcher v1.0.0 | linux-x86_64 | locale=en-US | base_url=https://content.vaelora.test';

export function defaultScript(): Script {
  return {
    get_locale: [{ resolve: null }],
    get_os_locale: [{ resolve: 'en-US' }],
    get_theme: [{ resolve: null }],
    get_sound: [{ resolve: { enabled: true, volume: 0.5 } }],
    set_locale: [{ resolve: null }],
    set_theme: [{ resolve: null }],
    set_sound: [{ resolve: null }],
    check_launcher_update: [{ resolve: null }],
    game_is_running: [{ resolve: false }],
    check_updates: [{ resolve: CHECK_UP_TO_DATE }],
    start_download: [{ resolve: null }],
    cancel_download: [{ resolve: null }],
    get_download_limit: [{ resolve: null }],
    set_download_limit: [{ echo: 'limit' }],
    launch_game: [{ resolve: null }],
    get_error_report: [{ resolve: REPORT_HEAD }],
    open_url: [{ resolve: null }],
    install_launcher_update: [{ hold: true }],
    'app.getVersion': [{ resolve: '1.0.0' }],
  };
}

// Runs inside the page before its own scripts. Self-contained: Playwright serialises it.
function installFakeBridge(script: Script) {
  const calls: { cmd: string; args?: unknown }[] = [];
  const sounds: { name: string; volume: number }[] = [];
  const listeners = new Map<string, ((message: unknown) => void)[]>();
  const focusHandlers: ((focused: boolean) => void)[] = [];
  const held = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }[]>();
  const queues: Script = { ...script };

  const answer = (cmd: string, args?: unknown): Promise<unknown> => {
    calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
    const queue = queues[cmd];
    if (!queue || queue.length === 0) return Promise.reject(`unscripted command ${cmd}`);
    const next = queue.length > 1 ? queue.shift()! : queue[0];
    if ('hold' in next) {
      return new Promise((resolve, reject) => {
        held.set(cmd, [...(held.get(cmd) ?? []), { resolve, reject }]);
      });
    }
    if ('echo' in next) return Promise.resolve((args as Record<string, unknown>)[next.echo]);
    return 'reject' in next ? Promise.reject(next.reject) : Promise.resolve(next.resolve);
  };

  (window as any).__fake = {
    calls,
    sounds,
    emit(event: string, payload: unknown) {
      for (const handler of listeners.get(event) ?? []) handler({ event, payload });
    },
    focus(focused: boolean) {
      for (const handler of focusHandlers) handler(focused);
    },
    script(cmd: string, answers: Answer[]) {
      queues[cmd] = answers;
    },
    release(cmd: string, outcome: { resolve?: unknown; reject?: unknown }) {
      const waiting = held.get(cmd)?.shift();
      if (!waiting) throw new Error(`no held call of ${cmd}`);
      if ('reject' in outcome) waiting.reject(outcome.reject);
      else waiting.resolve(outcome.resolve);
    },
  };

  (window as any).__VAELORA__ = {
    invoke: (cmd: string, args: unknown) => answer(cmd, args),
    listen(event: string, handler: (message: unknown) => void) {
      calls.push({ cmd: `listen:${event}` });
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return Promise.resolve(() =>
        listeners.set(
          event,
          (listeners.get(event) ?? []).filter((h) => h !== handler),
        ),
      );
    },
    window: {
      minimize: () => answer('window.minimize'),
      close: () => answer('window.close'),
      startDragging: () => answer('window.startDragging'),
      onFocusChanged(handler: (focused: boolean) => void) {
        calls.push({ cmd: 'listen:focus' });
        focusHandlers.push(handler);
        return Promise.resolve(() => focusHandlers.splice(focusHandlers.indexOf(handler), 1));
      },
    },
    app: { getVersion: () => answer('app.getVersion') },
  };

  // Record every sound the page starts: which file, at which volume.
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
    const file = decodeURIComponent(this.src.split('/').pop() ?? '');
    sounds.push({ name: file.split('-')[0], volume: this.volume });
    return play.call(this);
  };
}

export interface Launcher {
  page: Page;
  context: BrowserContext;
  /** Commands and subscriptions seen by the bridge, in order (window actions and the version read included). */
  calls(): Promise<{ cmd: string; args?: any }[]>;
  callsOf(cmd: string): Promise<any[]>;
  sounds(): Promise<string[]>;
  emit(event: string, payload?: unknown): Promise<void>;
  focus(focused: boolean): Promise<void>;
  script(cmd: string, answers: Answer[]): Promise<void>;
  release(cmd: string, outcome: { resolve?: unknown } | { reject: unknown }): Promise<void>;
  shot(name: string): Promise<void>;
  close(): Promise<void>;
}

export interface OpenOptions {
  script?: Partial<Script>;
  /** Install Playwright's fake clock, paused, before the page loads. */
  clock?: boolean;
  locale?: string;
  reducedMotion?: 'reduce' | 'no-preference';
}

async function openLauncher(browser: Browser, url: string, options: OpenOptions = {}): Promise<Launcher> {
  const context = await browser.newContext({
    viewport: { width: 720, height: 450 },
    locale: options.locale ?? 'en-US',
    reducedMotion: options.reducedMotion ?? 'reduce',
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  if (options.clock) {
    // Time stands still unless the test moves it.
    await page.clock.install({ time: new Date('2030-01-01T00:00:00Z') });
    await page.clock.pauseAt(new Date('2030-01-01T00:00:01Z'));
  }
  await page.addInitScript(installFakeBridge, { ...defaultScript(), ...options.script } as Script);
  await page.goto(url);
  await page.locator('footer').waitFor();

  const evaluate = <T>(fn: (arg: any) => T, arg?: unknown) => page.evaluate(fn as any, arg) as Promise<T>;
  return {
    page,
    context,
    calls: () => evaluate(() => (window as any).__fake.calls),
    callsOf: async (cmd) =>
      (await evaluate<{ cmd: string; args?: unknown }[]>(() => (window as any).__fake.calls))
        .filter((c) => c.cmd === cmd)
        .map((c) => c.args),
    sounds: async () =>
      (await evaluate<{ name: string }[]>(() => (window as any).__fake.sounds)).map((s) => s.name),
    emit: (event, payload = null) =>
      evaluate(([e, p]) => (window as any).__fake.emit(e, p), [event, payload]),
    focus: (focused) => evaluate((f) => (window as any).__fake.focus(f), focused),
    script: (cmd, answers) => evaluate(([c, a]) => (window as any).__fake.script(c, a), [cmd, answers]),
    release: (cmd, outcome) => evaluate(([c, o]) => (window as any).__fake.release(c, o), [cmd, outcome]),
    async shot(name) {
      mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: join(SHOTS, `${name}.png`), animations: 'disabled' });
    },
    async close() {
      await context.close();
      if (errors.length) throw new Error(`errors on the page: ${errors.join('; ')}`);
    },
  };
}

/**
 * The production build's server and one Chromium shared by the tests of a file: started before its first
 * test, stopped after its last. Answers the function that opens the launcher page in a fresh context.
 */
export function launcherPerFile(): (options?: OpenOptions) => Promise<Launcher> {
  let browser: Browser | undefined;
  let server: Awaited<ReturnType<typeof serveBuild>> | undefined;
  beforeAll(async () => {
    server = await serveBuild();
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  return (options) => openLauncher(browser!, server!.url, options);
}
