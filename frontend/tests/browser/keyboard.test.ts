// A player without a mouse: every title-bar selector, the update with its pause and resume, and the buttons
// that go away with their state, by Tab, Enter, Escape and the arrow keys alone. After every key the focus is
// on a control of the screen, never on the page's body.
import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';
import { CHECK_OUTDATED, CHECK_UP_TO_DATE, launcherPerFile } from './harness';

const openLauncher = launcherPerFile();

/** What has the focus: its class list and accessible name, or "body". */
function focused(page: Page): Promise<string> {
  return page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return 'body';
    return `${e.className} | ${e.getAttribute('aria-label') ?? e.textContent?.trim()}`;
  });
}

function keyboard(page: Page) {
  const seen: string[] = [];
  const press = async (key: string) => {
    await page.keyboard.press(key);
    const now = await focused(page);
    seen.push(`${key} -> ${now}`);
    if (now === 'body') throw new Error(`the focus fell to the body after: ${seen.slice(-6).join('; ')}`);
    return now;
  };
  /** Tabs forward until `selector` has the focus. */
  const tabTo = async (selector: string) => {
    for (let i = 0; i < 40; i++) {
      if (await page.locator(selector).evaluate((e) => e === document.activeElement)) return;
      await press('Tab');
    }
    throw new Error(`Tab never reached ${selector}: ${seen.slice(-6).join('; ')}`);
  };
  return { press, tabTo };
}

const selectorButton = (i: number) => `.controls .selector:nth-child(${i + 1}) > button`;
const LIMIT = 0;
const THEME = 1;
const SOUND = 2;
const LANGUAGE = 3;
const entryWithFocus = (page: Page) =>
  page.evaluate(() => document.activeElement?.closest('[role="menuitemradio"]')?.textContent?.trim() ?? null);

test('every selector by keyboard: the list opens on the current entry, arrows move, choice and Escape return to its button', async () => {
  const l = await openLauncher({ script: { check_updates: [{ resolve: CHECK_UP_TO_DATE }] } });
  const { page } = l;
  const { press, tabTo } = keyboard(page);
  await page.locator('footer .repair').waitFor();
  await page.locator('body').focus();

  // Theme: opens on Red; arrows go round; Escape closes onto the button; Enter on an entry chooses it.
  await tabTo(selectorButton(THEME));
  await press('Enter');
  expect(await entryWithFocus(page)).toBe('Red');
  await press('ArrowDown');
  expect(await entryWithFocus(page)).toBe('Blue');
  await press('ArrowUp');
  await press('ArrowUp');
  expect(await entryWithFocus(page)).toBe('Green');
  await press('Home');
  expect(await entryWithFocus(page)).toBe('Red');
  await press('End');
  expect(await entryWithFocus(page)).toBe('Green');
  await press('Escape');
  expect(await page.getByRole('menu').count()).toBe(0);
  expect(await page.locator(selectorButton(THEME)).evaluate((e) => e === document.activeElement)).toBe(true);
  await press('ArrowDown'); // the arrow opens the list as well
  await press('ArrowDown');
  await press('ArrowDown');
  await press('Enter');
  expect(await page.locator('html').getAttribute('data-theme')).toBe('yellow');
  expect(await page.getByRole('menu').count()).toBe(0);
  expect(await page.locator(selectorButton(THEME)).evaluate((e) => e === document.activeElement)).toBe(true);

  // The limit: Shift+Tab back to it; the list opens on "No limit"; Space chooses.
  await press('Shift+Tab');
  expect(await page.locator(selectorButton(LIMIT)).evaluate((e) => e === document.activeElement)).toBe(true);
  await press('Enter');
  expect(await entryWithFocus(page)).toBe('No limit');
  await press('ArrowDown');
  await press('Space');
  expect(await l.callsOf('set_download_limit')).toEqual([{ limit: 1024 * 1024 }]);
  expect(await page.locator(selectorButton(LIMIT)).evaluate((e) => e === document.activeElement)).toBe(true);
  expect(await page.locator(selectorButton(LIMIT)).getAttribute('aria-label')).toBe(
    'Download speed limit: 1 MB/s',
  );
  expect(await page.locator(selectorButton(LIMIT)).getAttribute('title')).toBeNull();

  // The language: Tab from an open list leaves it for the next control.
  await tabTo(selectorButton(LANGUAGE));
  await press('Enter');
  expect(await entryWithFocus(page)).toContain('English');
  await press('Tab');
  expect(await page.getByRole('menu').count()).toBe(0);
  expect(await focused(page)).toContain('Minimize');
  await press('Shift+Tab');
  await press('Enter');
  await press('ArrowDown');
  await press('Enter');
  await expect.poll(() => page.locator('footer .main').textContent()).toContain('JOUER');
  expect(await page.locator(selectorButton(LANGUAGE)).evaluate((e) => e === document.activeElement)).toBe(
    true,
  );
  expect(await page.locator(selectorButton(LANGUAGE)).getAttribute('aria-label')).toBe(
    'Changer de langue : FR',
  );

  // Sound: a panel, not a list: Tab walks into it, Escape brings the focus back to its button.
  await press('Shift+Tab');
  expect(await page.locator(selectorButton(SOUND)).evaluate((e) => e === document.activeElement)).toBe(true);
  await press('Enter');
  await press('Tab');
  expect(await focused(page)).toContain('ON');
  await press('Tab');
  await press('ArrowDown');
  expect(await page.getByRole('slider').getAttribute('aria-valuenow')).toBe('49');
  await press('Escape');
  expect(await page.getByRole('slider').count()).toBe(0);
  expect(await page.locator(selectorButton(SOUND)).evaluate((e) => e === document.activeElement)).toBe(true);

  // Repair goes away with the state it belongs to: the focus moves to the main button.
  await l.script('check_updates', [{ hold: true }]);
  await tabTo('footer .repair');
  await press('Enter');
  await expect.poll(() => page.locator('footer .repair').count()).toBe(0);
  expect(await focused(page)).toContain('main');
  await l.close();
});

test('update, pause and resume by keyboard keep the focus on the button pressed', async () => {
  const l = await openLauncher({
    script: {
      check_updates: [{ resolve: CHECK_OUTDATED }],
      start_download: [{ hold: true }, { resolve: null }],
      cancel_download: [{ resolve: null }],
    },
  });
  const { page } = l;
  const { press, tabTo } = keyboard(page);
  await page.locator('footer .main.accent').waitFor();
  await page.locator('body').focus();

  await tabTo('footer .main');
  await press('Enter');
  // "In progress...": inactive, but still holding the focus.
  await expect.poll(() => page.locator('footer .main').getAttribute('aria-disabled')).toBe('true');
  expect(await focused(page)).toContain('main');
  await press('Enter'); // does nothing while inactive
  expect(await l.callsOf('start_download')).toHaveLength(1);

  // Shift+Tab reaches the pause button beside the bar; it waits for the job to start.
  await press('Shift+Tab');
  expect(await focused(page)).toContain('Pause download');
  await l.release('start_download', { resolve: null });
  await expect.poll(() => page.locator('.progress .toggle').getAttribute('aria-disabled')).toBe('false');
  await press('Enter');
  expect(await l.callsOf('cancel_download')).toHaveLength(1);
  await expect.poll(() => page.locator('[role="status"]').textContent()).toBe('Pausing...');
  expect(await focused(page)).toContain('Pause download');
  await l.emit('download-error', {
    code: 'DOWNLOAD_FAILURES',
    message: '3 file(s) failed: data/world.pak: cancelled',
    data: { count: 3, first: 'data/world.pak: cancelled' },
  });
  await expect.poll(() => focused(page)).toContain('Resume download');

  // Resume from the same button: the download starts again and the focus stays put.
  await press('Enter');
  await expect.poll(() => l.callsOf('start_download').then((c) => c.length)).toBe(2);
  await expect.poll(() => page.locator('[role="status"]').textContent()).toBe('Downloading...');
  expect(await focused(page)).toContain('toggle');
  await l.close();
});
