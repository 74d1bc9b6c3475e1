// Every main state in every language and every theme fits the 720x450 window: nothing leaves it,
// and no text is cut except the lines meant to end in an ellipsis (file path, release notes).
import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';
import { LANGUAGES } from '../../src/lib/messages';
import { CHECK_OUTDATED, launcherPerFile, type Launcher } from './harness';

const openLauncher = launcherPerFile();

const OFFER = {
  version: '1.1.0',
  installer_url: 'https://content.vaelora.test/launcher/setup.exe',
  installer_sha256: 'd'.repeat(64),
  released_at: '2025-01-01T00:00:00+00:00',
  notes:
    'Faster downloads, a smoother progress bar and a brand new look for the launcher window and its menus',
};

const IO_ERROR = {
  code: 'IO',
  message:
    'IO error: Permission denied (os error 13): /home/player/.local/share/Vaelora/Game/data/world_02.pak',
  data: null,
};

function problems(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const found: string[] = [];
    const name = (e: Element) =>
      `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} "${e.textContent?.trim().slice(0, 40)}"`;
    const mayCut = '.file, .notes, .failure';
    const mustFit = 'button, .status, .message, .hint, .headline, .offline-title, .title, .stats span';
    for (const e of document.querySelectorAll('#app *')) {
      if (e.closest('.backdrop, svg')) continue;
      const box = e.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) continue;
      if (
        box.left < -0.5 ||
        box.top < -0.5 ||
        box.right > innerWidth + 0.5 ||
        box.bottom > innerHeight + 0.5
      ) {
        found.push(`${name(e)} leaves the window`);
      }
      const style = getComputedStyle(e);
      const clips = style.overflowX !== 'visible' || style.overflowY !== 'visible';
      if ((clips || e.matches(mustFit)) && !e.matches(mayCut)) {
        if (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1)
          found.push(`${name(e)} cuts its text`);
      }
    }
    const logo = document.querySelector('.logo')!.getBoundingClientRect();
    if (logo.height < 56) found.push(`the logo shrank to ${logo.height}px`);
    if (
      document.scrollingElement!.scrollWidth > innerWidth ||
      document.scrollingElement!.scrollHeight > innerHeight
    ) {
      found.push('the page scrolls');
    }
    return found;
  });
}

/** Walks the launcher through its main states; checks and photographs each. */
async function tour(l: Launcher, tag: string): Promise<string[]> {
  const { page } = l;
  const found: string[] = [];
  const visit = async (state: string) => {
    await page.waitForTimeout(50);
    found.push(...(await problems(page)).map((p) => `${tag} ${state}: ${p}`));
    await l.shot(`layout/${state}-${tag}`);
  };
  await page.locator('.panel').waitFor();
  await page.locator('.banner').waitFor();
  await visit('error-banner');
  await page.locator('.panel .small').first().click();
  await page.locator('footer .main.accent').waitFor();
  await visit('outdated-banner');
  await page.locator('.banner .later').click();
  await page.locator('footer .main').click();
  await l.emit('download-progress', {
    total_bytes: 1610612736,
    completed_bytes: 1234567890,
    files_done: 1234,
    files_total: 5678,
    current_file: CHECK_OUTDATED.files_to_download[1].path,
    speed_bps: 123456789,
  });
  await page.locator('.progress .file').waitFor();
  await visit('downloading');
  await l.emit('download-error', {
    code: 'DOWNLOAD_FAILURES',
    message: '12 file(s) failed: x',
    data: { count: 12, first: 'x' },
  });
  await visit('error');
  await l.emit('download-error', { code: 'NETWORK_CONNECT', message: 'DNS/connection error', data: null });
  await page.locator('.offline-title').waitFor();
  await visit('offline');
  await l.emit('download-complete');
  await page.locator('footer .repair').waitFor();
  await visit('up_to_date');
  await l.emit('game-started');
  await visit('playing');
  return found;
}

const script = {
  check_launcher_update: [{ resolve: OFFER }],
  check_updates: [{ reject: IO_ERROR }, { resolve: CHECK_OUTDATED }],
};

test.each(LANGUAGES.map((l) => l.code))('in %s', async (code) => {
  const l = await openLauncher({
    script: { ...script, get_locale: [{ resolve: code }] },
  });
  await l.page.waitForFunction((c) => document.documentElement.lang === c, code);
  expect(await tour(l, code)).toEqual([]);
  await l.close();
});

test.each(['blue', 'yellow', 'green'])('in the %s theme', async (theme) => {
  const l = await openLauncher({
    script: { ...script, get_theme: [{ resolve: theme }], get_locale: [{ resolve: 'el' }] },
  });
  await l.page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
  await l.page.waitForFunction(() => document.documentElement.lang === 'el');
  expect(await tour(l, `el-${theme}`)).toEqual([]);
  await l.close();
});
