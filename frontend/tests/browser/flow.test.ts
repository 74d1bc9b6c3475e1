// The screen's main paths on the production build: start-up, update, play, offline retry, errors, banner.
import { describe, expect, test } from 'vitest';
import { CHECK_OUTDATED, CHECK_UP_TO_DATE, launcherPerFile, REPORT_HEAD, type Launcher } from './harness';

const openLauncher = launcherPerFile();

const status = '[role="status"]';
const mainButton = 'footer .main';

describe('start-up', () => {
  test('asks for settings, subscribes in order, then checks: up to date', async () => {
    const l = await openLauncher();
    const { page } = l;
    await expect.poll(() => page.locator(status).textContent()).toBe('Up to date · v1.4.2');
    await expect.poll(() => page.locator('.version').textContent()).toBe('v1.0.0');
    expect(await page.locator('.name').textContent()).toBe('Vaelora');
    expect(await page.locator(mainButton).textContent()).toContain('PLAY');
    expect(await page.locator(mainButton).isEnabled()).toBe(true);
    expect(await page.getByRole('button', { name: 'Repair installation' }).count()).toBe(1);
    expect(await page.locator('header').getAttribute('data-vaelora-drag-region')).not.toBeNull();
    expect(await page.locator('.title').getAttribute('data-vaelora-drag-region')).toBeNull();

    const order = (await l.calls()).map((c) => c.cmd).filter((c) => c !== 'app.getVersion');
    const subscriptions = order.filter((c) => c.startsWith('listen:'));
    expect(subscriptions).toEqual([
      'listen:focus',
      'listen:download-progress',
      'listen:download-complete',
      'listen:download-error',
      'listen:verify-progress',
      'listen:game-started',
      'listen:game-exited',
      'listen:file-completed',
    ]);
    const first = order.indexOf('listen:focus');
    for (const cmd of [
      'get_locale',
      'get_theme',
      'get_sound',
      'get_download_limit',
      'check_launcher_update',
    ]) {
      expect(order.indexOf(cmd)).toBeLessThan(first);
    }
    expect(order.indexOf('game_is_running')).toBeGreaterThan(order.indexOf('listen:file-completed'));
    expect(await l.callsOf('check_updates')).toEqual([{ fullVerify: false }]);
    expect(await l.callsOf('set_locale')).toEqual([]);
    await l.shot('up_to_date');

    // Repair runs a full verification with its progress bar.
    await l.script('check_updates', [{ hold: true }]);
    await page.getByRole('button', { name: 'Repair installation' }).click();
    expect((await l.callsOf('check_updates')).at(-1)).toEqual({ fullVerify: true });
    await expect.poll(() => page.locator(status).textContent()).toBe('Checking...');
    await l.emit('verify-progress', { done: 1234, total: 5000 });
    await expect.poll(() => page.locator(status).textContent()).toBe('Verifying files... 1234/5000');
    expect(await page.locator('.verify-fill').evaluate((e) => (e as HTMLElement).style.width)).toBe('24.68%');
    expect(await page.locator(mainButton).textContent()).toContain('Please wait...');
    expect(await page.locator(mainButton).isDisabled()).toBe(true);
    await l.shot('verifying');
    await l.release('check_updates', { resolve: CHECK_UP_TO_DATE });
    await expect.poll(() => page.locator(status).textContent()).toBe('Up to date · v1.4.2');
    expect(await l.sounds()).toEqual(['Click']);
    await l.close();
  });

  test('a game that is already running shows the playing state and no check', async () => {
    const l = await openLauncher({ script: { game_is_running: [{ resolve: true }] } });
    await expect.poll(() => l.page.locator(status).textContent()).toBe('Game running...');
    expect(await l.page.locator(mainButton).isDisabled()).toBe(true);
    expect(await l.callsOf('check_updates')).toEqual([]);
    // The game exits: up to date without a new check, and no version known yet.
    await l.emit('game-exited', 0);
    await expect.poll(() => l.page.locator(mainButton).textContent()).toContain('PLAY');
    expect(await l.callsOf('check_updates')).toEqual([]);
    await l.close();
  });
});

test('update: progress events, completion and its sound', async () => {
  const l = await openLauncher({
    script: { check_updates: [{ resolve: CHECK_OUTDATED }] },
  });
  const { page } = l;
  await expect.poll(() => page.locator(status).textContent()).toBe('Update available · 3 files · 1.50 GB');
  expect(await page.getByRole('button', { name: 'Repair installation' }).count()).toBe(0);
  await l.shot('outdated');

  await page.locator(mainButton).click();
  expect(await l.callsOf('start_download')).toEqual([
    {
      files: CHECK_OUTDATED.files_to_download,
      manifestPaths: CHECK_OUTDATED.manifest_paths,
      version: '1.4.2',
    },
  ]);
  expect(await l.sounds()).toEqual(['Click']);
  await expect.poll(() => page.locator(status).textContent()).toBe('Downloading...');
  expect(await page.locator(mainButton).textContent()).toContain('In progress...');
  expect(await page.locator(mainButton).isDisabled()).toBe(true);
  // Before the first event: the totals from the check, nothing done, no speed.
  expect(await page.locator('.stats').innerText()).toMatch(
    /^0 B \/ 1\.50 GB\s*•\s*0\/3 files\s+0\.0%\s*•\s*—$/,
  );

  const path = 'data/textures/characters/heroes/portraits/high_resolution_set_02.pak';
  await l.emit('download-progress', {
    total_bytes: 1610612736,
    completed_bytes: 402653184,
    files_done: 1,
    files_total: 3,
    current_file: path,
    speed_bps: 2_500_000,
  });
  await expect
    .poll(() => page.locator('.stats .left').innerText())
    .toMatch(/^384\.0 MB \/ 1\.50 GB\s*•\s*1\/3 files$/);
  expect(await page.locator('.stats .right').innerText()).toMatch(/^25\.0%\s*•\s*2\.4 MB\/s\s*•\s*8m 03s$/);
  expect(await page.locator('.progress .file').textContent()).toBe('…' + path.slice(-57));
  expect(await page.locator('.progress .file').getAttribute('title')).toBe(path);
  expect(await page.locator('.progress .fill').evaluate((e) => (e as HTMLElement).style.width)).toBe('25%');
  await l.shot('downloading');

  // A partial payload counts missing numbers as 0 and drops the file line.
  await l.emit('download-progress', { total_bytes: 100 });
  await expect.poll(() => page.locator('.stats').innerText()).toMatch(/^0 B \/ 100 B\s+0\.0%\s*•\s*—$/);
  expect(await page.locator('.progress .file').count()).toBe(0);

  await l.emit('download-complete');
  await expect.poll(() => page.locator(status).textContent()).toBe('Up to date · v1.4.2');
  expect(await l.sounds()).toEqual(['Click', 'Updated']);
  expect(await page.locator(mainButton).textContent()).toContain('PLAY');
  await l.shot('updated');
  await l.close();
});

test('pause and resume: the paused state keeps the figures; resume fetches only the unfinished files', async () => {
  const l = await openLauncher({
    clock: true,
    script: {
      check_updates: [{ resolve: CHECK_OUTDATED }],
      cancel_download: [{ reject: 'no shell' }, { resolve: null }],
      start_download: [{ hold: true }, { resolve: null }],
    },
  });
  const { page } = l;
  const [world, portraits, executable] = CHECK_OUTDATED.files_to_download;
  const cancelled = (count: number) => ({
    code: 'DOWNLOAD_FAILURES',
    message: `${count} file(s) failed: ${portraits.path}: cancelled`,
    data: { count, first: `${portraits.path}: cancelled` },
  });
  await expect.poll(() => page.locator(mainButton).textContent()).toContain('Update');
  await page.locator(mainButton).click();
  const pause = page.getByRole('button', { name: 'Pause download' });
  // No pause before the back end has taken the job: it would clear the request as it starts.
  expect(await pause.isDisabled()).toBe(true);
  await l.release('start_download', { resolve: null });
  await expect.poll(() => pause.isEnabled()).toBe(true);
  await l.emit('download-progress', {
    total_bytes: 1610612736,
    completed_bytes: 1207959552,
    files_done: 1,
    files_total: 3,
    current_file: portraits.path,
    speed_bps: 2_500_000,
  });
  await l.emit('file-completed', { path: world.path, files_done: 1, files_total: 3 });

  // A pause the back end does not take leaves the download running.
  await pause.click();
  await expect.poll(() => pause.isEnabled()).toBe(true);
  expect(await page.locator(status).textContent()).toBe('Downloading...');

  await pause.click();
  expect(await l.callsOf('cancel_download')).toHaveLength(2);
  await expect.poll(() => page.locator(status).textContent()).toBe('Pausing...');
  expect(await pause.isDisabled()).toBe(true);
  expect(await page.locator(mainButton).isDisabled()).toBe(true);
  await l.emit('download-error', cancelled(2));
  await expect.poll(() => page.locator(status).textContent()).toBe('Paused · 75.0% · 2 files left');
  expect(await page.locator('[role="alert"]').count()).toBe(0);
  expect(await page.locator('.stats').innerText()).toMatch(
    /^1\.13 GB \/ 1\.50 GB\s*•\s*1\/3 files\s+75\.0%\s*•\s*—$/,
  );
  expect(await page.locator('.progress .file').count()).toBe(0);
  expect(await page.locator('.progress .fill').evaluate((e) => (e as HTMLElement).style.width)).toBe('75%');
  expect(await page.locator(mainButton).textContent()).toContain('Resume');
  expect(await page.locator(`${mainButton}.accent`).isEnabled()).toBe(true);
  expect(await page.getByRole('button', { name: 'Resume download' }).count()).toBe(1);
  await l.shot('paused');

  // Paused waits for the player: regaining the focus checks nothing.
  await page.clock.runFor(61_000);
  await l.focus(true);
  expect(await l.callsOf('check_updates')).toHaveLength(1);

  // Resume: a new job with the two unfinished entries; the bar goes on from the finished one.
  await page.locator(mainButton).click();
  expect((await l.callsOf('start_download')).at(-1)).toEqual({
    files: [portraits, executable],
    manifestPaths: CHECK_OUTDATED.manifest_paths,
    version: '1.4.2',
  });
  await expect.poll(() => page.locator(status).textContent()).toBe('Downloading...');
  expect(await page.locator('.stats .left').innerText()).toMatch(/^1\.00 GB \/ 1\.50 GB\s*•\s*1\/3 files$/);
  await l.emit('download-progress', {
    total_bytes: 536870912,
    completed_bytes: 268435456,
    files_done: 0,
    files_total: 2,
    current_file: portraits.path,
    speed_bps: 1_048_576,
  });
  await expect
    .poll(() => page.locator('.stats .left').innerText())
    .toMatch(/^1\.25 GB \/ 1\.50 GB\s*•\s*1\/3 files$/);
  expect(await page.locator('.stats .right').innerText()).toMatch(/^83\.3%\s*•\s*1\.0 MB\/s\s*•\s*4m 16s$/);

  // Paused again with the icon, resumed with the icon; then a real failure is an error, not a pause.
  await l.emit('file-completed', { path: portraits.path, files_done: 1, files_total: 2 });
  await l.emit('download-progress', {
    total_bytes: 536870912,
    completed_bytes: 536870912,
    files_done: 1,
    files_total: 2,
    current_file: executable.path,
    speed_bps: 0,
  });
  await pause.click();
  await l.emit('download-error', cancelled(1));
  await expect.poll(() => page.locator(status).textContent()).toBe('Paused · 100.0% · 1 file left');
  await page.getByRole('button', { name: 'Resume download' }).click();
  expect((await l.callsOf('start_download')).at(-1).files).toEqual([executable]);
  await l.emit('download-error', {
    code: 'DOWNLOAD_FAILURES',
    message: '1 file(s) failed: Vaelora: Server returned HTTP 404',
    data: { count: 1, first: 'Vaelora: Server returned HTTP 404' },
  });
  await expect
    .poll(() => page.locator('.message').textContent())
    .toBe('1 file could not be downloaded after multiple attempts.');

  // Retry checks again; a download that finishes while a pause is on its way is simply complete.
  await l.script('check_updates', [
    { resolve: { ...CHECK_OUTDATED, files_to_download: [executable], total_bytes: 0 } },
  ]);
  await page.locator(mainButton).click();
  await expect.poll(() => page.locator(mainButton).textContent()).toContain('Update');
  await page.locator(mainButton).click();
  expect((await l.callsOf('start_download')).at(-1).files).toEqual([executable]);
  await pause.click();
  await l.emit('download-complete');
  await expect.poll(() => page.locator(status).textContent()).toBe('Up to date · v1.4.2');
  expect(await l.sounds()).toEqual([...Array(9).fill('Click'), 'Updated']);
  await l.close();
});

test('full disk: the job ends with its reason shown, also when a pause was on its way', async () => {
  const l = await openLauncher({ script: { check_updates: [{ resolve: CHECK_OUTDATED }] } });
  const { page } = l;
  const full = (first: string, count: number) => ({
    code: 'DOWNLOAD_FAILURES',
    message: `${count} file(s) failed: ${first}`,
    data: { count, first },
  });
  await expect.poll(() => page.locator(mainButton).textContent()).toContain('Update');

  // Refused before any file is touched: a last progress report, then the failure.
  await page.locator(mainButton).click();
  await l.emit('download-progress', {
    total_bytes: 1610612736,
    completed_bytes: 0,
    files_done: 0,
    files_total: 3,
    current_file: '',
    speed_bps: 0,
  });
  await l.emit('download-error', full('Not enough disk space: 1.61 GB needed, 0.52 GB free', 3));
  await expect
    .poll(() => page.locator('.message').textContent())
    .toBe('File system error: Not enough disk space: 1.61 GB needed, 0.52 GB free');
  expect(await page.locator(mainButton).textContent()).toContain('Retry');
  await l.shot('disk_full');

  // The disk fills while the player pauses: still the error with its reason, not the paused state.
  await l.script('check_updates', [{ resolve: CHECK_OUTDATED }]);
  await page.locator(mainButton).click();
  await expect.poll(() => page.locator(mainButton).textContent()).toContain('Update');
  await page.locator(mainButton).click();
  const pause = page.getByRole('button', { name: 'Pause download' });
  await expect.poll(() => pause.isEnabled()).toBe(true);
  await pause.click();
  await expect.poll(() => page.locator(status).textContent()).toBe('Pausing...');
  await l.emit('download-error', full('Not enough disk space: the disk of D:\\Game\\data is full', 2));
  await expect
    .poll(() => page.locator('.message').textContent())
    .toBe('File system error: Not enough disk space: the disk of D:\\Game\\data is full');
  expect(await page.getByRole('button', { name: 'Resume download' }).count()).toBe(0);
  await l.close();
});

test('play: launching, running, exit', async () => {
  const l = await openLauncher();
  const { page } = l;
  await expect.poll(() => page.locator(status).textContent()).toBe('Up to date · v1.4.2');
  await page.locator(mainButton).click();
  expect(await l.callsOf('launch_game')).toHaveLength(1);
  await expect.poll(() => page.locator(status).textContent()).toBe('Launching...');
  expect(await page.locator(mainButton).textContent()).toContain('Please wait...');
  await l.emit('game-started');
  await expect.poll(() => page.locator(status).textContent()).toBe('Game running...');
  expect(await page.locator(mainButton).textContent()).toContain('Game running...');
  expect(await page.locator(mainButton).isDisabled()).toBe(true);
  await l.shot('playing');
  await l.emit('game-exited', 0);
  await expect.poll(() => page.locator(status).textContent()).toBe('Up to date · v1.4.2');
  expect(await l.callsOf('check_updates')).toHaveLength(1);

  // A failed launch is routed like any error.
  await l.script('launch_game', [
    {
      reject: {
        code: 'GAME_NOT_FOUND',
        message: 'Game executable not found: /g/Vaelora',
        data: { path: '/g/Vaelora' },
      },
    },
  ]);
  await page.locator(mainButton).click();
  await expect
    .poll(() => page.locator('.message').textContent())
    .toBe('Game executable not found. Try repairing the installation.');
  await l.close();
});

test('offline: retried every 10 seconds until a check succeeds; other errors stop the retries', async () => {
  const timeout = { code: 'NETWORK_TIMEOUT', message: 'Network timeout', data: null };
  const l = await openLauncher({
    clock: true,
    script: {
      check_updates: [
        { reject: timeout },
        { reject: { code: 'NETWORK_CONNECT', message: 'DNS/connection error: refused', data: null } },
        { resolve: CHECK_UP_TO_DATE },
        { reject: timeout },
        { reject: { code: 'IO', message: 'IO error: disk full', data: null } },
      ],
    },
  });
  const { page } = l;
  const checks = async () => (await l.callsOf('check_updates')).length;
  await expect.poll(() => page.locator('.offline-title').textContent()).toBe('No internet connection');
  expect(await page.locator('.hint').textContent()).toBe(
    'Check your internet connection. The launcher will retry automatically.',
  );
  expect(await page.locator(mainButton).textContent()).toContain('Retry');
  expect(await page.locator(mainButton).isEnabled()).toBe(true);
  await l.shot('offline');

  await page.clock.runFor(9_000);
  expect(await checks()).toBe(1);
  await page.clock.runFor(1_000);
  expect(await checks()).toBe(2);
  await expect.poll(() => page.locator('.offline-title').count()).toBe(1);
  await page.clock.runFor(10_000);
  await expect.poll(() => page.locator(status).textContent()).toBe('Up to date · v1.4.2');
  expect(await checks()).toBe(3);
  await page.clock.runFor(30_000);
  expect(await checks()).toBe(3); // the timer stopped with the successful check

  // Offline again through Retry... then a non-network failure: the panel changes and ticks do nothing.
  await page.getByRole('button', { name: 'Repair installation' }).click();
  await expect.poll(() => page.locator('.offline-title').count()).toBe(1);
  await page.clock.runFor(10_000);
  await expect
    .poll(() => page.locator('.message').textContent())
    .toBe('File system error: IO error: disk full');
  await page.clock.runFor(40_000);
  expect(await checks()).toBe(5);
  await l.close();
});

test('error: the panel, retry, and the report copied to the clipboard', async () => {
  const mismatch = {
    code: 'HASH_MISMATCH',
    message: 'Hash mismatch for data/world.pak',
    data: { path: 'data/world.pak', expected: 'a'.repeat(64), got: 'b'.repeat(64) },
  };
  const l = await openLauncher({
    clock: true,
    script: {
      check_updates: [
        { reject: mismatch },
        { reject: 'invalid args `fullVerify` for command `check_updates`' },
      ],
    },
  });
  const { page } = l;
  await expect
    .poll(() => page.locator('.message').textContent())
    .toBe('A file was corrupted during download. Click Retry to re-download.');
  expect(await page.locator('.panel .title').innerText()).toBe('ERROR');
  expect(await page.locator(mainButton).textContent()).toContain('Retry');
  await l.shot('error');

  const copy = page.getByRole('button', { name: 'Copy error report' });
  await copy.click();
  const report = page.locator('.panel .small').nth(1);
  await expect.poll(() => report.innerText()).toBe('Report copied to clipboard');
  expect(await page.getByRole('button', { name: 'Report copied to clipboard' }).count()).toBe(1);
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  expect(copied).toBe(
    `${REPORT_HEAD}\ncode=HASH_MISMATCH\nmessage=Hash mismatch for data/world.pak\n` +
      `data={"path":"data/world.pak","expected":"${'a'.repeat(64)}","got":"${'b'.repeat(64)}"}`,
  );
  await l.shot('report_copied');
  await page.clock.runFor(1_900);
  expect(await report.innerText()).toBe('Report copied to clipboard');
  await page.clock.runFor(100);
  await expect.poll(() => report.innerText()).toBe('Copy error report');

  // The panel's own Retry: a plain-string rejection becomes OTHER with that text.
  await page.locator('.panel .small').first().click();
  await expect
    .poll(() => page.locator('.message').textContent())
    .toBe('An unexpected error occurred: invalid args `fullVerify` for command `check_updates`');
  expect(await l.sounds()).toEqual(['Click', 'Click']);

  // A late download-complete still wins over the error, with its sound.
  await l.emit('download-complete');
  await expect.poll(() => page.locator(mainButton).textContent()).toContain('PLAY');
  expect(await l.sounds()).toEqual(['Click', 'Click', 'Updated']);

  // When the report line cannot be had, nothing is copied and the button stays.
  await l.emit('download-error', {
    code: 'DOWNLOAD_FAILURES',
    message: '2 file(s) failed: x',
    data: { count: 2, first: 'x' },
  });
  await expect
    .poll(() => page.locator('.message').textContent())
    .toBe('2 files could not be downloaded after multiple attempts.');
  await page.evaluate(() => navigator.clipboard.writeText('before'));
  await l.script('get_error_report', [{ reject: 'no report' }]);
  await page.getByRole('button', { name: 'Copy error report' }).click();
  await page.clock.runFor(100);
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('before');
  expect(await page.getByRole('button', { name: 'Copy error report' }).count()).toBe(1);
  await l.close();
});

test('focus: a re-check at most once a minute, never while busy', async () => {
  const l = await openLauncher({ clock: true });
  const { page } = l;
  await expect.poll(() => page.locator(status).textContent()).toBe('Up to date · v1.4.2');
  const count = async (cmd: string) => (await l.callsOf(cmd)).length;

  await page.clock.runFor(61_000);
  await l.focus(true);
  await expect.poll(() => count('check_updates')).toBe(2);
  expect(await count('check_launcher_update')).toBe(2);
  await expect.poll(() => page.locator(status).textContent()).toBe('Up to date · v1.4.2');
  await page.clock.runFor(30_000);
  await l.focus(true);
  await l.focus(false);
  expect(await count('check_updates')).toBe(2);

  // While the game runs focus does nothing, and does not move the one-minute mark.
  await l.emit('game-started');
  await page.clock.runFor(31_000);
  await l.focus(true);
  expect(await count('check_updates')).toBe(2);
  await l.emit('game-exited', 0);
  await l.focus(true);
  await expect.poll(() => count('check_updates')).toBe(3);
  await l.close();
});

describe('background', () => {
  // The backdrop's pixels, and how far two pictures of it lie apart (mean difference per channel).
  const picture = (l: Launcher) =>
    l.page.evaluate(() => {
      const canvas = document.querySelector<HTMLCanvasElement>('.backdrop canvas')!;
      return Array.from(canvas.getContext('2d')!.getImageData(0, 0, canvas.width, canvas.height).data);
    });
  const apart = (a: number[], b: number[]) => a.reduce((sum, v, i) => sum + Math.abs(v - b[i]), 0) / a.length;

  test('drifts while the window is active; stops at once without focus or when hidden, and resumes where it stood', async () => {
    const l = await openLauncher({ clock: true, reducedMotion: 'no-preference' });
    const { page } = l;
    // Steps come at most 8 s apart: sixteen seconds hold a few.
    await page.clock.runFor(1_000);
    const start = await picture(l);
    await page.clock.runFor(16_000);
    const drifted = apart(start, await picture(l));
    expect(drifted).toBeGreaterThan(0);

    const setHidden = (hidden: boolean) =>
      page.evaluate((h) => {
        Object.defineProperty(document, 'visibilityState', {
          value: h ? 'hidden' : 'visible',
          configurable: true,
        });
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
    for (const [away, back] of [
      [() => l.focus(false), () => l.focus(true)],
      [() => setHidden(true), () => setHidden(false)],
    ]) {
      await away();
      await page.clock.runFor(100);
      const stopped = await picture(l);
      await page.clock.runFor(20_000);
      expect(await picture(l)).toEqual(stopped);
      // Back again it moves on from where it stopped: a step or two, not twenty seconds' worth.
      await back();
      await page.clock.runFor(8_100);
      const resumed = apart(stopped, await picture(l));
      expect(resumed).toBeGreaterThan(0);
      expect(resumed).toBeLessThan(drifted);
    }
    await l.close();
  });

  test('stands still with reduced motion', async () => {
    const l = await openLauncher({ clock: true });
    await l.page.clock.runFor(500);
    const still = await picture(l);
    await l.page.clock.runFor(5_000);
    expect(await picture(l)).toEqual(still);
    await l.close();
  });
});

// The launcher update the banner tests are offered.
const launcherOffer = (notes: string | null) => ({
  version: '1.1.0',
  installer_url: 'https://content.vaelora.test/launcher/VaeloraSetup-1.1.0.exe',
  installer_sha256: 'd'.repeat(64),
  released_at: '2025-01-01T00:00:00+00:00',
  notes,
});

test('launcher update banner: install failure, then later', async () => {
  const offer = launcherOffer('Faster downloads and a brand new look for the launcher window');
  const l = await openLauncher({
    script: { check_launcher_update: [{ resolve: offer }] },
  });
  const { page } = l;
  await expect
    .poll(() => page.locator('.banner .headline').textContent())
    .toBe('New launcher version available: v1.1.0');
  expect(await page.locator('.banner .notes').textContent()).toBe(offer.notes);
  await l.shot('banner');

  await page.getByRole('button', { name: 'Install and restart' }).click();
  await expect.poll(() => page.locator('.banner .downloading').textContent()).toBe('Downloading update...');
  // Only the cancel remains while the installer downloads.
  expect(await page.locator('.banner button').count()).toBe(1);
  expect(await l.callsOf('install_launcher_update')).toEqual([{ info: offer }]);
  await l.release('install_launcher_update', {
    reject: { code: 'HASH_MISMATCH', message: 'Hash mismatch for VaeloraSetup-1.1.0.exe', data: null },
  });
  await expect
    .poll(() => page.locator('.banner .failure').textContent())
    .toBe('Hash mismatch for VaeloraSetup-1.1.0.exe');
  expect(await page.locator('.banner button').count()).toBe(2);
  await l.shot('banner_failed');

  await page.getByRole('button', { name: 'Later' }).click();
  await expect.poll(() => page.locator('.banner').count()).toBe(0);
  expect(await l.sounds()).toEqual(['Click', 'Click']);
  await l.close();
});

test('launcher update banner: cancel stops the download and shows no failure', async () => {
  const offer = launcherOffer(null);
  const l = await openLauncher({
    script: {
      check_launcher_update: [{ resolve: offer }],
      cancel_launcher_update: [{ reject: 'no shell' }, { resolve: null }],
    },
  });
  const { page } = l;
  await page.getByRole('button', { name: 'Install and restart' }).click();
  await expect.poll(() => page.locator('.banner .downloading').textContent()).toBe('Downloading update...');

  // A cancel the back end did not take leaves the button to press again.
  await page.getByRole('button', { name: 'Cancel' }).click();
  await expect.poll(() => l.callsOf('cancel_launcher_update')).toHaveLength(1);
  await expect.poll(() => page.getByRole('button', { name: 'Cancel' }).isEnabled()).toBe(true);
  await page.getByRole('button', { name: 'Cancel' }).click();
  await expect.poll(() => l.callsOf('cancel_launcher_update')).toHaveLength(2);
  expect(await page.getByRole('button', { name: 'Cancel' }).isDisabled()).toBe(true);

  await l.release('install_launcher_update', {
    reject: { code: 'CANCELLED', message: 'Download cancelled', data: null },
  });
  await expect.poll(() => page.locator('.banner button').count()).toBe(2);
  expect(await page.locator('.banner .failure').count()).toBe(0);
  expect(await page.locator('.banner .downloading').count()).toBe(0);
  expect(await l.sounds()).toEqual(['Click', 'Click', 'Click']);
  await l.close();
});

test('title bar and community buttons', async () => {
  const l = await openLauncher({
    script: {
      'app.getVersion': [{ reject: 'no version' }],
      open_url: [{ reject: { code: 'OTHER', message: 'no browser', data: null } }],
    },
  });
  const { page } = l;
  await expect.poll(() => page.locator(status).textContent()).toBe('Up to date · v1.4.2');
  expect(await page.locator('.version').count()).toBe(0);
  for (const name of ['Discord', 'Wiki', 'Website']) await page.getByRole('button', { name }).click();
  expect(await l.callsOf('open_url')).toEqual([
    { url: 'https://discord.gg/vaelora' },
    { url: 'https://vaelora.com/wiki' },
    { url: 'https://vaelora.com/' },
  ]);
  await page.getByRole('button', { name: 'Minimize' }).click();
  await page.getByRole('button', { name: 'Close' }).click();
  const order = (await l.calls()).map((c) => c.cmd);
  expect(order.slice(-2)).toEqual(['window.minimize', 'window.close']);
  expect(await l.sounds()).toEqual(['Click', 'Click', 'Click', 'Click', 'Click']);
  await l.close();
});
