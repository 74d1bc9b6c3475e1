// What the end-to-end scenarios share: the programs under test, the content server (the project's nginx
// script on the launcher's built-in address), the launcher started by WebKitGTK's WebDriver, bounded waits
// and screenshots. Every process started here is written to a pid list that run.sh clears on exit.

import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { driverReady, Session } from './webdriver.mjs';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the end-to-end tests through tests/e2e/run.sh`);
  return value;
}

const build = required('VAELORA_E2E_BUILD');
const work = required('VAELORA_E2E_WORK');
const shots = required('VAELORA_E2E_SHOTS');
const pidList = required('VAELORA_E2E_PIDS');
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export const programs = {
  launcher: `${build}/bin/test-programs/vaelora-launcher-e2e`,
  releaseLauncher: `${build}/bin/vaelora-launcher`,
  xFocus: `${build}/bin/test-programs/x-focus`,
  publish: `${build}/bin/vaelora-publish`,
  fakeInstaller: `${build}/bin/test-programs/fake_installer`,
  contentServer: `${repo}/scripts/content-server.sh`,
};

export const WINDOW_TITLE = 'Vaelora Launcher';
// The launcher's content address is fixed when it is built (http://127.0.0.1:8787 in test builds); run.sh
// gives the tests a network namespace of their own, so this port is theirs.
export const CONTENT_URL = 'http://127.0.0.1:8787';
const CONTENT_PORT = '8787';
const PLATFORM = 'linux';

export function track(pid) {
  fs.appendFileSync(pidList, `${pid}\n`);
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return !fs.readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ');
  } catch {
    return false;
  }
}

/** Runs a program to its end; rejects with its output when it fails. */
export function run(file, args, { env = process.env, timeout = 60_000 } = {}) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env, timeout, maxBuffer: 16 << 20 }, (error, stdout, stderr) => {
      if (error) {
        reject(
          new Error(
            `${path.basename(file)} ${args.join(' ')} failed (${error.message.trim()})\n${stderr}${stdout}`,
          ),
        );
      } else {
        resolve(stdout);
      }
    });
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `probe` until it returns something truthy; the message names what was awaited and what was seen. */
export async function waitFor(what, probe, { timeout = 30_000, interval = 200 } = {}) {
  const deadline = Date.now() + timeout;
  let seen;
  for (;;) {
    try {
      const result = await probe();
      if (result) return result;
    } catch (error) {
      seen = `error: ${error.message}`;
    }
    if (Date.now() >= deadline) {
      throw new Error(
        `timed out after ${timeout / 1000} s waiting for ${what}${seen ? `; last seen ${seen}` : ''}`,
      );
    }
    await sleep(interval);
  }
}

export function sha256File(file) {
  return createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

/** Every regular file below `folder`, as "/"-separated paths relative to it. */
export function listFiles(folder, prefix = '') {
  const found = [];
  for (const entry of fs.readdirSync(path.join(folder, prefix), { withFileTypes: true })) {
    const relative = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isDirectory()) found.push(...listFiles(folder, relative));
    else found.push(relative);
  }
  return found.sort();
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** The local content server: nginx started by the project's script with a tree of the scenario's own. */
export class ContentServer {
  constructor(dir, { rate = '' } = {}) {
    this.dir = dir;
    this.www = `${dir}/www`;
    this.env = {
      ...process.env,
      VAELORA_BUILD_DIR: build,
      VAELORA_CONTENT_DIR: dir,
      VAELORA_CONTENT_PORT: CONTENT_PORT,
      VAELORA_CONTENT_RATE: rate,
    };
    this.pid = null;
  }

  #script(...args) {
    return run('bash', [programs.contentServer, ...args], { env: this.env, timeout: 120_000 });
  }

  async start() {
    await this.#script('start');
    this.pid = Number(fs.readFileSync(`${this.dir}/nginx.pid`, 'utf8').trim());
    track(this.pid);
  }

  async stop() {
    if (this.pid === null) return;
    await this.#script('stop');
    this.pid = null;
  }

  /** Demo release 1 (1.0.0) or 2 (1.1.0), live at once when the server runs. */
  publishDemo(which) {
    return this.#script('publish-demo', String(which));
  }

  /** Offers `installer` as launcher version `version` through latest.json. */
  publishInstaller(installer, version, notes) {
    const args = ['--out', this.www, '--platform', PLATFORM, '--installer', installer];
    args.push('--installer-version', version, '--base-url', CONTENT_URL, '--notes', notes);
    return run(programs.publish, args);
  }

  /** The server's access log: status, method, address, Range header, bytes sent, one request a line. */
  accessLog() {
    return `${this.dir}/logs/access.log`;
  }

  manifest() {
    return JSON.parse(fs.readFileSync(`${this.www}/${PLATFORM}/manifest.json`, 'utf8'));
  }
}

/** The demo release published once; each scenario serves a copy of it. */
export async function publishFirstRelease() {
  const pristine = new ContentServer(`${work}/pristine`);
  await pristine.publishDemo(1);
  return pristine.www;
}

// The state of the screen as a player reads it.
const SNAPSHOT = `
  const q = (s) => document.querySelector(s);
  const text = (s) => { const e = q(s); return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null; };
  const main = q('footer button.main');
  return {
    state: q('.window')?.dataset.state ?? null,
    status: text('footer .status-area .status'),
    progress: text('footer .progress .stats'),
    offline: text('footer .offline .offline-title'),
    offlineHint: text('footer .offline .hint'),
    error: text('footer [role=alert] .message'),
    main: main ? main.textContent.trim() : null,
    mainEnabled: main ? !main.disabled && main.getAttribute('aria-disabled') !== 'true' : false,
    repair: text('footer button.repair'),
    banner: text('.banner .headline'),
    bannerNotes: text('.banner .notes'),
    bannerBusy: text('.banner .downloading'),
    bannerError: text('.banner .failure'),
  };`;

/** One scenario: folders of its own for the installation, the user's data, temporary files and the server. */
export class Scenario {
  constructor(name, { rate } = {}) {
    this.name = name;
    this.dir = `${work}/${name}`;
    this.shots = `${shots}/${name}`;
    this.install = `${this.dir}/install`;
    this.dataDir = `${this.install}/Game/data`;
    this.userData = `${this.dir}/user-data`;
    this.tmp = `${this.dir}/tmp`;
    this.installerRecord = `${this.dir}/installer.ran`;
    this.driverLog = `${this.dir}/driver.log`;
    for (const dir of [this.install, this.userData, `${this.dir}/user-config`, this.tmp, this.shots]) {
      fs.mkdirSync(dir, { recursive: true });
    }
    this.server = new ContentServer(`${this.dir}/content`, { rate });
    this.launcher = null;
    this.shotCount = 0;
    this.env = {
      ...process.env,
      VAELORA_INSTALL_DIR: this.install,
      XDG_DATA_HOME: this.userData,
      XDG_CONFIG_HOME: `${this.dir}/user-config`,
      TMPDIR: this.tmp,
      LANGUAGE: 'en',
      LANG: 'C.UTF-8',
      VAELORA_DEMO_SECONDS: '2',
      VAELORA_FAKE_INSTALLER_RECORD: this.installerRecord,
      NO_AT_BRIDGE: '1',
    };
    delete this.env.LC_ALL;
    delete this.env.LC_MESSAGES;
  }

  /** Serves a copy of the published release. */
  async begin(release) {
    fs.cpSync(release, this.server.www, { recursive: true });
    await this.server.start();
  }

  async openLauncher() {
    this.launcher = await Launcher.open(this);
    return this.launcher;
  }

  /** Takes the keyboard focus away from the launcher's window for `awayMs` and gives it back. */
  async refocus(awayMs = 400) {
    const args = ['--away-ms', String(awayMs), WINDOW_TITLE];
    await run(programs.xFocus, args, { env: this.env, timeout: awayMs + 10_000 });
  }

  /** Whether the X server shows a top-level window with the launcher's title. */
  async windowShown() {
    const tree = await run('xwininfo', ['-root', '-children'], { env: this.env, timeout: 10_000 });
    return tree.includes(`"${WINDOW_TITLE}"`);
  }

  /** A picture of the whole virtual screen, window and all. */
  async screen(name) {
    const file = this.shotFile(`${name}-screen`);
    await run('import', ['-window', 'root', file], { env: this.env, timeout: 20_000 });
  }

  shotFile(name) {
    this.shotCount += 1;
    return `${this.shots}/${String(this.shotCount).padStart(2, '0')}-${name}.png`;
  }

  async end(failed) {
    if (failed) {
      if (this.launcher?.running()) await this.launcher.shot('failure').catch(() => {});
      await this.screen('failure').catch(() => {});
    }
    try {
      await this.launcher?.close();
    } finally {
      await this.server.stop();
    }
    // A passed scenario keeps only its logs; a failed one keeps everything to look at.
    if (!failed) {
      for (const dir of [this.install, this.server.www, this.tmp])
        fs.rmSync(dir, { recursive: true, force: true });
    }
  }

  installedState() {
    const file = `${this.userData}/vaelora/Launcher/data/state.json`;
    return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : null;
  }
}

/** Runs `body` with a scenario and always stops what it started, taking pictures when it fails. */
export async function withScenario(name, options, body) {
  const scenario = new Scenario(name, options);
  let failure = null;
  try {
    await body(scenario);
  } catch (error) {
    failure = error;
  }
  try {
    await scenario.end(failure !== null);
  } catch (error) {
    failure ??= error;
  }
  if (failure !== null) throw failure;
}

/** The launcher's test build, started by its own WebKitWebDriver with the scenario's environment. */
export class Launcher {
  constructor(scenario, driver, base, session, pid) {
    this.scenario = scenario;
    this.driver = driver;
    this.base = base;
    this.session = session;
    this.pid = pid;
  }

  static async open(scenario) {
    const { driver, exited, base } = await startDriver(scenario);
    try {
      const session = await Session.create(base, { browserName: WINDOW_TITLE, binary: programs.launcher });
      const pid = await waitFor(
        'the launcher started by the driver',
        () => childRunning(driver.pid, programs.launcher),
        {
          timeout: 10_000,
        },
      );
      track(pid);
      const launcher = new Launcher(scenario, { process: driver, exited }, base, session, pid);
      await launcher.waitForScreen('the page to start', (s) => s.state !== null, 20_000);
      return launcher;
    } catch (error) {
      // Once started, the launcher would outlive its driver.
      const pid = childRunning(driver.pid, programs.launcher);
      if (pid !== null) await stopProcess(pid);
      await stopProcess(driver.pid, exited);
      throw new Error(
        `cannot start the launcher through WebDriver (driver log ${scenario.driverLog}): ${error.message}`,
      );
    }
  }

  running() {
    return alive(this.pid);
  }

  snapshot() {
    return this.session.execute(SNAPSHOT);
  }

  /** Waits until the screen satisfies `check`; the failure names the last screen seen. */
  async waitForScreen(what, check, timeout = 30_000) {
    let last = null;
    try {
      return await waitFor(
        what,
        async () => {
          if (!this.running()) throw new Error('the launcher is no longer running');
          last = await this.snapshot();
          return check(last) ? last : null;
        },
        { timeout },
      );
    } catch (error) {
      throw new Error(`${error.message}\nscreen: ${JSON.stringify(last)}`);
    }
  }

  /** Clicks the element the selector names, as the player would. */
  async click(selector) {
    const element = await this.session.find(selector);
    if (!element)
      throw new Error(`nothing on the page matches ${selector}: ${JSON.stringify(await this.snapshot())}`);
    await this.session.click(element);
  }

  async text(selector) {
    const element = await this.session.find(selector);
    return element ? (await this.session.text(element)).trim() : null;
  }

  /** The page as WebDriver draws it. */
  async shot(name) {
    fs.writeFileSync(this.scenario.shotFile(name), await this.session.screenshot());
  }

  /** Waits for the launcher to end by itself. */
  async waitForExit(timeout) {
    await waitFor('the launcher to exit', () => !this.running(), { timeout });
  }

  async close() {
    if (this.running()) {
      await this.session.delete().catch(() => {});
      await waitFor('the launcher to close', () => !this.running(), { timeout: 5_000 }).catch(() => {});
      if (this.running()) await stopProcess(this.pid);
    }
    await stopProcess(this.driver.process.pid, this.driver.exited);
  }
}

async function startDriver(scenario) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const log = fs.openSync(scenario.driverLog, 'a');
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: scenario.env,
    stdio: ['ignore', log, log],
  });
  fs.closeSync(log);
  track(driver.pid);
  const exited = new Promise((resolve) => driver.once('exit', resolve));
  try {
    await waitFor('WebKitWebDriver to listen', () => driverReady(base), { timeout: 15_000 });
  } catch (error) {
    await stopProcess(driver.pid, exited);
    throw error;
  }
  return { driver, exited, base };
}

/**
 * Asks the driver for a session on `binary` and waits until its window has been shown for `graceMs`. The
 * outcome says whether the window showed and holds the session if the driver got one. Everything started is
 * stopped again.
 */
export async function trySession(scenario, binary, graceMs) {
  const { driver, exited, base } = await startDriver(scenario);
  let launcherPid = null;
  const outcome = { session: null, windowShown: false };
  try {
    const attempt = Session.create(base, { binary }, 60_000).then(
      (session) => (outcome.session = session),
      () => {},
    );
    launcherPid = await waitFor(`${path.basename(binary)} to start`, () => childRunning(driver.pid, binary), {
      timeout: 15_000,
    });
    track(launcherPid);
    await waitFor(`the window of ${path.basename(binary)}`, () => scenario.windowShown(), {
      timeout: 20_000,
    });
    outcome.windowShown = true;
    await Promise.race([attempt, sleep(graceMs)]);
    await scenario.screen('window-without-automation');
    await outcome.session?.delete().catch(() => {});
    return outcome;
  } finally {
    if (launcherPid !== null) await stopProcess(launcherPid);
    await stopProcess(driver.pid, exited);
  }
}

/** The pid of a running child of `parent` that runs `program`, if there is one. */
function childRunning(parent, program) {
  const target = fs.realpathSync(program);
  let children = [];
  try {
    for (const task of fs.readdirSync(`/proc/${parent}/task`)) {
      children.push(
        ...fs.readFileSync(`/proc/${parent}/task/${task}/children`, 'utf8').split(' ').filter(Boolean),
      );
    }
  } catch {
    return null;
  }
  for (const child of children.map(Number)) {
    try {
      if (fs.readlinkSync(`/proc/${child}/exe`) === target && alive(child)) return child;
    } catch {
      // gone already
    }
  }
  return null;
}

/** Ends a process by its pid: TERM, then KILL when it does not go within three seconds. */
export async function stopProcess(pid, exited) {
  if (!alive(pid)) return;
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    return;
  }
  const gone = () =>
    exited ? exited.then(() => true) : waitFor(`pid ${pid} to end`, () => !alive(pid), { timeout: 3_000 });
  const ended = await Promise.race([gone().catch(() => false), sleep(3_000).then(() => false)]);
  if (!ended && alive(pid)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // gone meanwhile
    }
  }
}

/** Compares the installed game with a manifest: every file there with its digest, and no other file. */
export function installedFilesProblems(dataDir, manifest) {
  const problems = [];
  const listed = new Set(manifest.files.map((f) => f.path));
  for (const file of manifest.files) {
    const onDisk = path.join(dataDir, ...file.path.split('/'));
    if (!fs.existsSync(onDisk)) problems.push(`${file.path} is missing`);
    else if (sha256File(onDisk) !== file.sha256) problems.push(`${file.path} has the wrong digest`);
  }
  for (const file of listFiles(dataDir)) {
    if (!listed.has(file)) problems.push(`${file} is not in release ${manifest.version}`);
  }
  return problems;
}
