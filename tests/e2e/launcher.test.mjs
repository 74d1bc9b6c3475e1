// The launcher as a player uses it: its test build in the real WebKitGTK window on a virtual display, driven
// through WebDriver, against nginx serving the demo game's releases. Pictures of every state go to
// <build>/e2e-screenshots/<scenario>/.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, test } from 'node:test';
import {
  installedFilesProblems,
  listFiles,
  programs,
  publishFirstRelease,
  sha256File,
  sleep,
  trySession,
  waitFor,
  withScenario,
} from './harness.mjs';

let release;

before(async () => {
  release = await publishFirstRelease();
});

const upToDate = (version) => (s) =>
  s.state === 'up_to_date' && s.status === `Up to date · v${version}` && s.main === 'PLAY' && s.mainEnabled;

const updateOffered = (s) => s.state === 'outdated' && s.main === 'Update' && s.mainEnabled;

// Files of release `to` that a launcher holding release `from` must fetch.
function changedFiles(from, to) {
  const held = new Set(from.files.map((f) => `${f.path}\t${f.sha256}`));
  return to.files.filter((f) => !held.has(`${f.path}\t${f.sha256}`));
}

// Where a partial download of a file waits: its extension replaced by "dl.tmp" (hero.pak: hero.dl.tmp).
function temporaryPath(file) {
  const slash = file.lastIndexOf('/');
  const name = file.slice(slash + 1);
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  return `${file.slice(0, slash + 1)}${stem}.dl.tmp`;
}

const gigabytes = (files) => (files.reduce((sum, f) => sum + f.size, 0) / 1024 ** 3).toFixed(2);

// From an empty installation to "Up to date" through the Update button.
async function installFirstRelease(scenario, launcher, pictures = false) {
  const manifest = scenario.server.manifest();
  const offer = await launcher.waitForScreen('the first release to be offered', updateOffered);
  const files = manifest.files.length;
  assert.equal(offer.status, `Update available · ${files} files · ${gigabytes(manifest.files)} GB`);
  assert.equal(offer.repair, null, 'Repair is offered only when the game is up to date');
  if (pictures) {
    await launcher.shot('update-available');
    await scenario.screen('window');
  }
  await launcher.click('footer button.main');
  if (pictures) {
    const downloading = await launcher.waitForScreen(
      'the download progress',
      (s) => s.state === 'downloading' && /\d+\/\d+ files/.test(s.progress ?? ''),
      20_000,
    );
    assert.equal(downloading.status, 'Downloading...');
    assert.equal(downloading.main, 'In progress...');
    assert.equal(downloading.mainEnabled, false);
    await launcher.shot('downloading');
  }
  const done = await launcher.waitForScreen(
    '"Up to date" after the download',
    upToDate(manifest.version),
    60_000,
  );
  assert.equal(done.repair, 'Repair installation');
  assert.deepEqual(installedFilesProblems(scenario.dataDir, manifest), []);
  assert.equal(scenario.installedState()?.version, manifest.version);
}

test('a first start downloads the demo game and shows "Up to date"', { timeout: 120_000 }, async () => {
  // Slowed down so that the download's progress can be seen.
  await withScenario('first-start', { rate: '6m' }, async (scenario) => {
    await scenario.begin(release);
    const launcher = await scenario.openLauncher();
    await installFirstRelease(scenario, launcher, true);
    await launcher.shot('up-to-date');
  });
});

test(
  'a download paused midway shows the paused state, and Resume finishes it from the partial files',
  { timeout: 120_000 },
  async () => {
    // Slowed down (per connection) so that the two large packs are still on their way when the player pauses.
    await withScenario('pause-resume', { rate: '2m' }, async (scenario) => {
      await scenario.begin(release);
      const launcher = await scenario.openLauncher();
      const manifest = scenario.server.manifest();
      await launcher.waitForScreen('the first release to be offered', updateOffered);
      await launcher.click('footer button.main');
      const percent = (s) => Number(/([\d.]+)%/.exec(s.progress ?? '')?.[1] ?? 0);
      await launcher.waitForScreen(
        'a few percent downloaded',
        (s) => s.state === 'downloading' && percent(s) >= 5,
        30_000,
      );
      await launcher.click('footer .progress button.toggle');
      const paused = await launcher.waitForScreen('the paused state', (s) => s.state === 'paused', 20_000);
      assert.match(paused.status, /^Paused · \d+\.\d% · \d+ files? left$/);
      assert.equal(paused.main, 'Resume');
      assert.ok(paused.mainEnabled);
      assert.equal(paused.error, null);
      assert.ok(percent(paused) >= 5 && percent(paused) < 100, `paused at ${paused.progress}`);
      await launcher.shot('paused');

      // The unfinished files wait as partial files; the installed version is not recorded yet.
      const onDisk = (p) => path.join(scenario.dataDir, ...p.split('/'));
      const finished = manifest.files.filter((f) => fs.existsSync(onDisk(f.path))).map((f) => f.path);
      const partial = manifest.files
        .map((f) => ({ path: f.path, temp: onDisk(temporaryPath(f.path)) }))
        .filter((p) => fs.existsSync(p.temp) && fs.statSync(p.temp).size > 0)
        .map((p) => ({ path: p.path, size: fs.statSync(p.temp).size }));
      assert.ok(partial.length > 0, 'no partial file was left by the pause');
      assert.equal(scenario.installedState()?.version ?? null, null);
      const logged = fs.readFileSync(scenario.server.accessLog(), 'utf8').split('\n').length;

      await launcher.click('footer button.main');
      await launcher.waitForScreen('the download to go on', (s) => s.state === 'downloading', 10_000);
      await launcher.shot('resumed');
      await launcher.waitForScreen('"Up to date" after resuming', upToDate(manifest.version), 60_000);
      await launcher.shot('up-to-date');
      assert.deepEqual(installedFilesProblems(scenario.dataDir, manifest), []);
      assert.equal(scenario.installedState()?.version, manifest.version);
      // Each partial file was asked for from where it ended, and no file finished before the pause again.
      const resumed = fs
        .readFileSync(scenario.server.accessLog(), 'utf8')
        .split('\n')
        .slice(logged - 1);
      const requestOf = (p) => resumed.find((line) => line.split(' ')[2]?.endsWith(`/data/${p}`));
      for (const { path: p, size } of partial) {
        assert.match(
          requestOf(p) ?? '',
          new RegExp(`^206 GET \\S+ range=bytes=${size}- `),
          `${p} did not resume`,
        );
      }
      for (const p of finished) assert.equal(requestOf(p), undefined, `${p} was fetched again`);
    });
  },
);

test(
  'PLAY starts the demo game and returns to "Up to date" when it exits',
  { timeout: 120_000 },
  async () => {
    await withScenario('play', {}, async (scenario) => {
      await scenario.begin(release);
      const launcher = await scenario.openLauncher();
      await installFirstRelease(scenario, launcher);
      assert.equal(await launcher.text('footer button.main'), 'PLAY');
      await launcher.click('footer button.main');
      const playing = await launcher.waitForScreen('the game to run', (s) => s.state === 'playing', 15_000);
      assert.equal(playing.status, 'Game running...');
      assert.equal(playing.main, 'Game running...');
      assert.equal(playing.mainEnabled, false);
      await launcher.shot('game-running');
      await launcher.waitForScreen('"Up to date" after the game exits', upToDate('1.0.0'), 20_000);
      await launcher.shot('back-up-to-date');
      // The demo game itself ran from the installation and ended (its output passes through the launcher).
      const log = fs.readFileSync(scenario.driverLog, 'utf8');
      assert.match(log, new RegExp(`Vaelora demo 1\\.0\\.0 running from ${scenario.dataDir}`));
      assert.match(log, /Vaelora demo 1\.0\.0 exiting/);
    });
  },
);

test(
  'a new release is offered when the window regains focus, and the update installs it',
  { timeout: 120_000 },
  async () => {
    await withScenario('update', {}, async (scenario) => {
      await scenario.begin(release);
      const launcher = await scenario.openLauncher();
      await installFirstRelease(scenario, launcher);
      const first = scenario.server.manifest();
      await launcher.shot('up-to-date-1.0.0');

      await scenario.server.publishDemo(2);
      const second = scenario.server.manifest();
      assert.equal(second.version, '1.1.0');
      // The player switches to another program and back: the first return checks again at once.
      await scenario.refocus();
      const changed = changedFiles(first, second);
      const offer = await launcher.waitForScreen('the new release to be offered', updateOffered);
      assert.equal(offer.status, `Update available · ${changed.length} files · ${gigabytes(changed)} GB`);
      await launcher.shot('update-available-1.1.0');

      await launcher.click('footer button.main');
      await launcher.waitForScreen('"Up to date" with the new release', upToDate('1.1.0'), 60_000);
      await launcher.shot('up-to-date-1.1.0');
      // Changed and new files in place, the file the new release dropped removed.
      assert.deepEqual(installedFilesProblems(scenario.dataDir, second), []);
      assert.equal(scenario.installedState()?.version, '1.1.0');
    });
  },
);

test('"Repair installation" restores a file damaged on disk', { timeout: 120_000 }, async () => {
  await withScenario('repair', {}, async (scenario) => {
    await scenario.begin(release);
    const launcher = await scenario.openLauncher();
    await installFirstRelease(scenario, launcher);
    const manifest = scenario.server.manifest();

    // Same size, different bytes: only a digest can tell.
    const damaged = manifest.files.find((f) => f.path === 'content/world.pak');
    assert.ok(damaged, 'the demo release has content/world.pak');
    const onDisk = path.join(scenario.dataDir, 'content', 'world.pak');
    const fd = fs.openSync(onDisk, 'r+');
    fs.writeSync(fd, Buffer.alloc(4096, 0x5a), 0, 4096, 5 * 1024 * 1024);
    fs.closeSync(fd);
    assert.equal(fs.statSync(onDisk).size, damaged.size);
    assert.notEqual(sha256File(onDisk), damaged.sha256);

    await launcher.click('footer button.repair');
    const offer = await launcher.waitForScreen('the damaged file to be found', updateOffered);
    assert.equal(offer.status, `Update available · 1 file · ${gigabytes([damaged])} GB`);
    await launcher.shot('damaged-file-found');
    await launcher.click('footer button.main');
    await launcher.waitForScreen('"Up to date" after the repair', upToDate('1.0.0'), 60_000);
    await launcher.shot('repaired');
    assert.equal(sha256File(onDisk), damaged.sha256);
    assert.deepEqual(installedFilesProblems(scenario.dataDir, manifest), []);
  });
});

test(
  'the background stops while another window has the focus and drifts on when it returns',
  { timeout: 120_000 },
  async () => {
    await withScenario('background-rest', {}, async (scenario) => {
      await scenario.begin(release);
      const launcher = await scenario.openLauncher();
      // The backdrop's pixels, summed with weights so that any movement changes the figure.
      const picture = () =>
        launcher.session.execute(`
        const canvas = document.querySelector('.backdrop canvas');
        const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        let sum = 0;
        for (let i = 0; i < data.length; i++) sum = (sum * 31 + data[i]) % 1000000007;
        return sum;`);
      // A step comes at most 8 s after the last one.
      const drifts = async (what) => {
        const first = await picture();
        await waitFor(what, async () => (await picture()) !== first, { timeout: 20_000 });
      };
      await drifts('the background to drift');

      const away = scenario.refocus(4_000);
      await sleep(1_000);
      const stopped = await picture();
      await sleep(1_500);
      assert.equal(await picture(), stopped, 'the background moved while the window had no focus');
      await away;
      await drifts('the background to drift again');
    });
  },
);

test(
  'with the server gone the offline panel shows, and the launcher recovers by itself',
  { timeout: 120_000 },
  async () => {
    await withScenario('offline', {}, async (scenario) => {
      await scenario.begin(release);
      const launcher = await scenario.openLauncher();
      await installFirstRelease(scenario, launcher);

      await scenario.server.stop();
      await scenario.refocus();
      const offline = await launcher.waitForScreen('the offline panel', (s) => s.state === 'offline', 30_000);
      assert.equal(offline.offline, 'No internet connection');
      assert.equal(
        offline.offlineHint,
        'Check your internet connection. The launcher will retry automatically.',
      );
      assert.equal(offline.main, 'Retry');
      assert.equal(offline.mainEnabled, true);
      await launcher.shot('offline');

      // No click: the page tries again every 10 seconds.
      await scenario.server.start();
      await launcher.waitForScreen('the launcher to recover by itself', upToDate('1.0.0'), 25_000);
      await launcher.shot('recovered');
    });
  },
);

test(
  'a launcher update from latest.json downloads and starts the installer, and the launcher exits',
  { timeout: 120_000 },
  async () => {
    await withScenario('launcher-update', {}, async (scenario) => {
      await scenario.begin(release);
      const installer = path.join(scenario.dir, 'vaelora-launcher-setup-1.1.0.run');
      fs.copyFileSync(programs.fakeInstaller, installer);
      await scenario.server.publishInstaller(installer, '1.1.0', 'Faster downloads');

      const launcher = await scenario.openLauncher();
      const offered = await launcher.waitForScreen(
        'the launcher update banner',
        (s) => s.banner !== null,
        20_000,
      );
      assert.equal(offered.banner, 'New launcher version available: v1.1.0');
      assert.equal(offered.bannerNotes, 'Faster downloads');
      await launcher.shot('launcher-update-offered');

      await launcher.click('.banner button.install');
      // The banner says "Downloading update..." until the launcher leaves, 0.8 s after starting the installer.
      const deadline = Date.now() + 30_000;
      let pictured = false;
      while (launcher.running()) {
        assert.ok(Date.now() < deadline, 'the launcher did not exit within 30 s of "Install and restart"');
        const screen = await launcher.snapshot().catch(() => null); // fails once the launcher has gone
        assert.equal(screen?.bannerError ?? null, null, 'the installation failed');
        if (!pictured && screen?.bannerBusy === 'Downloading update...') {
          pictured = true;
          await launcher.shot('installing').catch(() => {});
        }
        await sleep(100);
      }
      await waitFor('the window to go', async () => !(await scenario.windowShown()), { timeout: 10_000 });
      await scenario.screen('launcher-exited');
      // The installer arrived whole in the temporary folder and ran.
      const saved = path.join(scenario.tmp, 'vaelora-launcher-setup-1.1.0.run');
      assert.equal(sha256File(saved), sha256File(installer));
      assert.match(fs.readFileSync(scenario.installerRecord, 'utf8'), /^ran in \//);
    });
  },
);

test(
  'the launcher itself cannot be driven: WebDriver gets no session on it',
  { timeout: 90_000 },
  async () => {
    await withScenario('release-build', {}, async (scenario) => {
      // The test build answers within two seconds of starting; the launcher gets five after its window shows.
      const outcome = await trySession(scenario, programs.releaseLauncher, 5_000);
      assert.ok(outcome.windowShown);
      assert.equal(outcome.session, null, 'WebDriver got a session on vaelora-launcher');
    });
  },
);
