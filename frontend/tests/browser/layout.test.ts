// Every main state (a paused download and the open limit selector among them) in every language and every
// theme fits the 720x450 window: nothing leaves it, no text is cut except the lines meant to end in an
// ellipsis (file path, release notes), and no button or panel is taller than in English (a label that wraps
// to a second line, or a hidden one that does); every label for assistive technology comes from the
// language's table. An accessibility audit finds nothing in any state of any theme.
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';
import { LANGUAGES } from '../../src/lib/messages';
import { CHECK_OUTDATED, launcherPerFile, type Launcher } from './harness';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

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

/** Every rule of the accessibility audit that the page breaks, with the elements that break it. */
async function violations(page: Page): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE });
  const result = await page.evaluate(() =>
    (window as any).axe.run(document, { resultTypes: ['violations'] }),
  );
  return result.violations.map(
    (v: any) => `${v.id} (${v.help}): ${v.nodes.map((n: any) => n.target.join(' ')).join(', ')}`,
  );
}

/** The height of every button and panel on the page, by its place in the page's tree. */
function heights(page: Page): Promise<Record<string, number>> {
  return page.evaluate(() => {
    const found: Record<string, number> = {};
    const boxes = 'button, .panel, .banner, .footer, .status-area, .progress, .menu, .titlebar';
    const place = (e: Element) => {
      const steps: string[] = [];
      for (let n: Element | null = e; n && n.id !== 'app'; n = n.parentElement) {
        const siblings = [...(n.parentElement?.children ?? [])].filter((c) => c.tagName === n!.tagName);
        const index = siblings.length > 1 ? `[${siblings.indexOf(n)}]` : '';
        steps.unshift(`${n.tagName.toLowerCase()}${index}`);
      }
      return `${e.tagName.toLowerCase()}.${e.classList[0] ?? ''} (${steps.join('>')})`;
    };
    for (const e of document.querySelectorAll(boxes)) {
      const box = e.getBoundingClientRect();
      if (box.height > 0) found[place(e)] = box.height;
    }
    return found;
  });
}

/** Per state, the heights in English: what every other language must keep. */
type Heights = Map<string, Record<string, number>>;

function tallerThan(reference: Record<string, number> | undefined, mine: Record<string, number>): string[] {
  if (!reference) return ['no English reference'];
  return Object.entries(mine)
    .filter(([place, height]) => place in reference && Math.abs(height - reference[place]) > 1)
    .map(([place, height]) => `${place} is ${height}px high, in English ${reference[place]}px`);
}

type Visit = (state: string) => Promise<void>;

/** A visit that records what `inspect` finds in each state under `tag`. */
function recorder(l: Launcher, tag: string, inspect: (page: Page) => Promise<string[]>) {
  const found: string[] = [];
  const visit: Visit = async (state) => {
    await l.page.waitForTimeout(50);
    found.push(...(await inspect(l.page)).map((p) => `${tag} ${state}: ${p}`));
  };
  return { found, visit };
}

/** Walks the launcher through its main states, visiting each. */
async function tour(l: Launcher, visit: Visit): Promise<void> {
  const { page } = l;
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
  // Paused: the job ends as the back end ends every cancelled job, and the panel keeps its figures.
  await page.locator('.progress .toggle').click();
  await page.locator('.progress .toggle[aria-disabled="true"]').waitFor();
  await visit('pausing');
  await l.emit('download-error', {
    code: 'DOWNLOAD_FAILURES',
    message: '3 file(s) failed: data/world.pak: cancelled',
    data: { count: 3, first: 'data/world.pak: cancelled' },
  });
  await page.locator('footer .main.accent').waitFor();
  await visit('paused');
  await page.locator('footer .main').click();
  await page.locator('footer .main[aria-disabled="true"]').waitFor();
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
  await page.locator('.gauge').click();
  await page.locator('.menu.limits').waitFor();
  await visit('limit-open');
  await page.keyboard.press('Escape');
}

interface LayoutOptions {
  /** The language's own labels for assistive technology: none other may show. */
  own?: RegExp[];
  /** Heights to keep per state; `record` fills the map instead. */
  heights?: Heights;
  record?: boolean;
}

/** The layout checks of every state, with a picture of each. */
async function layoutTour(l: Launcher, tag: string, options: LayoutOptions = {}): Promise<string[]> {
  const { own, heights: kept, record } = options;
  let state = '';
  const { found, visit } = recorder(l, tag, async (page) => {
    const mine = kept ? await heights(page) : {};
    if (kept && record) kept.set(state, mine);
    return [
      ...(await problems(page)),
      ...(own ? await labelsOutside(page, own) : []),
      ...(kept && !record ? tallerThan(kept.get(state), mine) : []),
    ];
  });
  await tour(l, async (name) => {
    state = name;
    await visit(name);
    await l.shot(`layout/${name}-${tag}`);
  });
  return found;
}

/** The language's own texts for assistive technology, each placeholder standing for any value. */
async function a11yTexts(code: string): Promise<RegExp[]> {
  const table: Record<string, string> = (await import(`../../src/locales/${code}.ts`)).default;
  return Object.entries(table)
    .filter(([key]) => key.startsWith('a11y.'))
    .map(([, text]) => {
      const parts = text.split(/\{\w+\}/).map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
      return new RegExp(`^${parts.join('.+')}$`);
    });
}

/** Labels for assistive technology on the page that are not among `own`. */
async function labelsOutside(page: Page, own: RegExp[]): Promise<string[]> {
  const labels = await page.$$eval('[aria-label]', (all) => all.map((e) => e.getAttribute('aria-label')!));
  expect(labels.length).toBeGreaterThanOrEqual(5);
  return labels.filter((label) => !own.some((text) => text.test(label))).map((l) => `label "${l}"`);
}

/** The same with the sound panel open. */
async function labelsOutsideTable(l: Launcher, own: RegExp[]): Promise<string[]> {
  await l.page.locator('.speaker').click();
  await l.page.locator('.slider').waitFor();
  return labelsOutside(l.page, own);
}

const script = {
  check_launcher_update: [{ resolve: OFFER }],
  check_updates: [{ reject: IO_ERROR }, { resolve: CHECK_OUTDATED }],
};

const english: Heights = new Map();

/** The English heights, from the English case or, when that one did not run first, from a tour of its own. */
async function englishHeights(): Promise<Heights> {
  if (english.size === 0) {
    const l = await openLauncher({ script });
    await layoutTour(l, 'en-reference', { heights: english, record: true });
    await l.close();
  }
  return english;
}

test.each(LANGUAGES.map((l) => l.code))('in %s', async (code) => {
  const kept = code === 'en' ? english : await englishHeights();
  const l = await openLauncher({
    script: { ...script, get_locale: [{ resolve: code }] },
  });
  await l.page.waitForFunction((c) => document.documentElement.lang === c, code);
  const own = await a11yTexts(code);
  expect(await layoutTour(l, code, { own, heights: kept, record: code === 'en' })).toEqual([]);
  expect(await labelsOutsideTable(l, own)).toEqual([]);
  await l.close();
});

test.each(['blue', 'yellow', 'green'])('in the %s theme', async (theme) => {
  const l = await openLauncher({
    script: { ...script, get_theme: [{ resolve: theme }], get_locale: [{ resolve: 'el' }] },
  });
  await l.page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
  await l.page.waitForFunction(() => document.documentElement.lang === 'el');
  expect(await layoutTour(l, `el-${theme}`)).toEqual([]);
  await l.close();
});

test.each(['red', 'blue', 'yellow', 'green'])(
  'accessibility audit: every state in the %s theme',
  async (theme) => {
    const l = await openLauncher({
      script: {
        ...script,
        get_theme: [{ resolve: theme }],
        check_updates: [{ hold: true }, { resolve: CHECK_OUTDATED }],
        launch_game: [{ hold: true }],
      },
    });
    const { page } = l;
    const { found, visit } = recorder(l, theme, violations);
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    await page.locator('.banner').waitFor();
    await visit('checking');
    await l.emit('verify-progress', { done: 12, total: 40 });
    await visit('verifying');
    await page.locator('.banner .install').click();
    await page.locator('.banner .downloading').waitFor();
    await visit('installing the launcher update');
    await l.release('install_launcher_update', { reject: { code: 'OTHER', message: 'no disk', data: null } });
    await page.locator('.banner .failure').waitFor();
    await visit('launcher update failed');
    await l.release('check_updates', { reject: IO_ERROR });
    await tour(l, visit);

    await l.emit('game-exited', 0);
    await page.locator('footer .main.accent').click();
    await visit('launching');
    for (const selector of ['Change theme', 'Sound settings', 'Change language']) {
      await page.getByRole('button', { name: selector }).click();
      await visit(`${selector} open`);
    }
    expect(found).toEqual([]);
    await l.close();
  },
);
