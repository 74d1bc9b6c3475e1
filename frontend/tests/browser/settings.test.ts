// Language, colour theme and sound: start-up choice, the three selectors, and what they save.
import { describe, expect, test } from 'vitest';
import {
  CHECK_OUTDATED,
  CHECK_UP_TO_DATE,
  launcherPerFile,
  type Answer,
  type Launcher,
  type Script,
} from './harness';

const openLauncher = launcherPerFile();

const mainButton = 'footer .main';

describe('language', () => {
  test.each<[string, Partial<Script>, string, string, string]>([
    ['saved de', { get_locale: [{ resolve: 'de' }] }, 'en-US', 'de', 'SPIELEN'],
    [
      'saved EN is no code; system pt_BR',
      { get_locale: [{ resolve: 'EN' }], get_os_locale: [{ resolve: 'pt_BR' }] },
      'en-US',
      'pt',
      'JOGAR',
    ],
    ['system zh-CN', { get_os_locale: [{ resolve: 'zh-CN' }] }, 'de-DE', 'en', 'PLAY'],
    [
      'both commands fail: the web view',
      { get_locale: [{ reject: 'x' }], get_os_locale: [{ reject: 'x' }] },
      'fr-FR',
      'fr',
      'JOUER',
    ],
    ['system fails: the web view', { get_os_locale: [{ reject: 'x' }] }, 'ru-RU', 'ru', 'ИГРАТЬ'],
  ])('start-up: %s', async (_, script, webview, code, play) => {
    const l = await openLauncher({ script, locale: webview });
    await expect.poll(() => l.page.locator(mainButton).textContent()).toContain(play);
    expect(await l.page.locator('html').getAttribute('lang')).toBe(code);
    expect(
      (
        await l.page.getByRole('button', { name: /language|Sprache|langue|idioma|Язык|язык/i }).textContent()
      )?.trim(),
    ).toBe(code.toUpperCase());
    expect(await l.callsOf('set_locale')).toEqual([]);
    await l.close();
  });

  test('the selector switches and saves; no sound', async () => {
    const l = await openLauncher();
    const { page } = l;
    await expect.poll(() => page.locator(mainButton).textContent()).toContain('PLAY');
    const selector = page.getByRole('button', { name: 'Change language' });
    expect(await selector.getAttribute('title')).toBe('English');
    await selector.click();
    const entries = page.getByRole('menuitemradio');
    expect((await entries.allInnerTexts()).map((s) => s.replace(/\s+/g, ' '))).toEqual([
      '🇬🇧 English',
      '🇫🇷 Francais',
      '🇩🇪 Deutsch',
      '🇬🇷 Ελληνικά',
      '🇪🇸 Espanol',
      '🇮🇳 हिन्दी',
      '🇮🇹 Italiano',
      '🇵🇱 Polski',
      '🇵🇹 Portugues',
      '🇷🇺 Русский',
      '🇹🇷 Turkce',
    ]);
    expect(await page.locator('.menu-item.current').innerText()).toContain('English');
    await l.shot('language_list');

    await page.getByRole('menuitemradio', { name: 'Русский' }).click();
    await expect.poll(() => page.locator(mainButton).textContent()).toContain('ИГРАТЬ');
    expect(await page.locator('html').getAttribute('lang')).toBe('ru');
    expect(await page.getByRole('menuitemradio').count()).toBe(0);
    expect(await l.callsOf('set_locale')).toEqual([{ locale: 'ru' }]);
    expect(await page.getByRole('button', { name: 'Сменить язык' }).textContent()).toContain('RU');
    expect(await page.locator('[role="status"]').textContent()).toBe('Актуальная версия · v1.4.2');

    // A press outside closes the list.
    await page.getByRole('button', { name: 'Сменить язык' }).click();
    expect(await page.getByRole('menuitemradio').count()).toBe(11);
    await page.mouse.click(360, 150);
    expect(await page.getByRole('menuitemradio').count()).toBe(0);
    expect(await l.sounds()).toEqual([]);
    await l.close();
  });
});

describe('theme', () => {
  test.each([
    ['Red', null],
    ['purple', null],
    ['blue', 'blue'],
  ])('saved %s applies %s', async (saved, applied) => {
    const l = await openLauncher({ script: { get_theme: [{ resolve: saved }] } });
    await expect.poll(() => l.page.locator('[role="status"]').textContent()).toBe('Up to date · v1.4.2');
    expect(await l.page.locator('html').getAttribute('data-theme')).toBe(applied);
    await l.close();
  });

  test('the selector recolours the accent, saves, and leaves state colours alone', async () => {
    const failures: string[] = [];
    const l = await openLauncher({ script: { set_theme: [{ reject: 'disk full' }] } });
    const { page } = l;
    page.on('console', (m) => m.type() === 'error' && failures.push(m.text()));
    await expect.poll(() => page.locator('[role="status"]').textContent()).toBe('Up to date · v1.4.2');
    const accent = () =>
      page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent'));
    const background = () => page.locator(mainButton).evaluate((e) => getComputedStyle(e).backgroundImage);
    expect(await accent()).toBe('#e63946');
    expect(await background()).toContain('rgb(230, 57, 70)');

    await page.getByRole('button', { name: 'Change theme' }).click();
    expect(await page.getByRole('menuitemradio').allInnerTexts()).toEqual(['Red', 'Blue', 'Yellow', 'Green']);
    await l.shot('theme_list');
    await page.getByRole('menuitemradio', { name: 'Yellow' }).click();
    expect(await page.locator('html').getAttribute('data-theme')).toBe('yellow');
    expect(await accent()).toBe('#ffd166');
    expect(await background()).toContain('rgb(255, 209, 102)');
    expect(await page.locator('[role="status"]').evaluate((e) => getComputedStyle(e).color)).toBe(
      'rgb(119, 221, 119)',
    );
    expect(await l.callsOf('set_theme')).toEqual([{ theme: 'yellow' }]);
    expect(await page.getByRole('menuitemradio').count()).toBe(0);
    await expect.poll(() => failures.some((f) => f.startsWith('Failed to persist theme:'))).toBe(true);

    // Opening another selector closes this one.
    await page.getByRole('button', { name: 'Change theme' }).click();
    await page.getByRole('button', { name: 'Sound settings' }).click();
    expect(await page.getByRole('menuitemradio').count()).toBe(0);
    expect(await page.getByRole('slider', { name: 'Volume' }).count()).toBe(1);
    expect(await l.sounds()).toEqual([]);
    await l.close();
  });
});

describe('download speed limit', () => {
  const selector = (l: Launcher) => l.page.getByRole('button', { name: /^Download speed limit: / });
  const label = async (l: Launcher) => (await selector(l).getAttribute('aria-label'))!.split(': ')[1];

  test.each<[string, Answer, string]>([
    ['none saved', { resolve: null }, 'No limit'],
    ['a preset', { resolve: 10 * 1024 * 1024 }, '10 MB/s'],
    ['an error answer (no such setting) counts as no limit', { reject: 'unknown command' }, 'No limit'],
    ['something unreadable counts as no limit', { resolve: '5m' }, 'No limit'],
  ])('start-up: %s', async (_, answer, shown) => {
    const l = await openLauncher({ script: { get_download_limit: [answer] } });
    await expect.poll(() => l.page.locator('[role="status"]').textContent()).toBe('Up to date · v1.4.2');
    await expect.poll(() => label(l)).toBe(shown);
    expect(await l.callsOf('get_download_limit')).toEqual([{}]);
    await l.close();
  });

  test('the presets, a stored value among them, changes while a download runs, a failed change', async () => {
    const failures: string[] = [];
    const l = await openLauncher({
      script: {
        get_download_limit: [{ resolve: 3.5 * 1024 * 1024 }],
        check_updates: [{ resolve: CHECK_OUTDATED }],
      },
    });
    const { page } = l;
    page.on('console', (m) => m.type() === 'error' && failures.push(m.text()));
    await expect.poll(() => label(l)).toBe('3.5 MB/s');
    await selector(l).click();
    expect(await page.locator('.menu.limits .menu-heading').textContent()).toBe('Download speed limit');
    expect(await page.getByRole('menuitemradio').allInnerTexts()).toEqual([
      'No limit',
      '1 MB/s',
      '2 MB/s',
      '3.5 MB/s',
      '5 MB/s',
      '10 MB/s',
      '25 MB/s',
    ]);
    expect(await page.locator('.menu-item.current').innerText()).toBe('3.5 MB/s');
    await l.shot('limit_list');

    // Chosen during a download: the back end is told at once, in bytes per second.
    await page.getByRole('menuitemradio', { name: '5 MB/s', exact: true }).click();
    expect(await page.getByRole('menuitemradio').count()).toBe(0);
    await page.locator(mainButton).click();
    await expect.poll(() => page.locator('[role="status"]').textContent()).toBe('Downloading...');
    for (const [name, limit] of [
      ['25 MB/s', 25 * 1024 * 1024],
      ['1 MB/s', 1024 * 1024],
      ['No limit', null],
    ] as const) {
      await selector(l).click();
      await page.getByRole('menuitemradio', { name, exact: true }).click();
      expect((await l.callsOf('set_download_limit')).at(-1)).toEqual({ limit });
      await expect.poll(() => label(l)).toBe(name);
    }
    expect(await l.callsOf('set_download_limit')).toHaveLength(4);
    expect((await l.callsOf('set_download_limit'))[0]).toEqual({ limit: 5 * 1024 * 1024 });
    // The stored value that was no preset is gone from the list once another is chosen.
    await selector(l).click();
    expect(await page.getByRole('menuitemradio').count()).toBe(6);

    // The back end refuses: the limit in force stays shown.
    await l.script('set_download_limit', [
      { reject: { code: 'IO', message: 'IO error: disk full', data: null } },
    ]);
    await page.getByRole('menuitemradio', { name: '2 MB/s', exact: true }).click();
    await expect
      .poll(() => failures.some((f) => f.startsWith('Failed to set the download limit:')))
      .toBe(true);
    expect(await label(l)).toBe('No limit');
    // The back end answers what it stored, and that is what shows.
    await l.script('set_download_limit', [{ resolve: 2 * 1024 * 1024 }]);
    await selector(l).click();
    await page.getByRole('menuitemradio', { name: '10 MB/s', exact: true }).click();
    await expect.poll(() => label(l)).toBe('2 MB/s');
    expect(await l.sounds()).toEqual(['Click']); // only the Update button
    await l.close();
  });
});

test('sound selector: clamped start-up value, toggle, slider, muted speaker', async () => {
  const l = await openLauncher({
    script: { get_sound: [{ resolve: { enabled: true, volume: 1.7 } }] },
  });
  const { page } = l;
  await expect.poll(() => page.locator('[role="status"]').textContent()).toBe('Up to date · v1.4.2');
  const waves = () => page.locator('.speaker').getAttribute('data-waves');
  const saves = () => l.callsOf('set_sound');
  await expect.poll(waves).toBe('3');

  await page.getByRole('button', { name: 'Sound settings' }).click();
  const toggle = page.locator('.toggle');
  const slider = page.getByRole('slider', { name: 'Volume' });
  expect(await toggle.textContent()).toContain('ON');
  expect(await slider.getAttribute('aria-valuenow')).toBe('100');
  expect(await page.locator('.level').textContent()).toBe('100%');
  await l.shot('sound_panel');

  // Off: saved, silent, the slider does not move.
  await toggle.click();
  expect(await toggle.textContent()).toContain('OFF');
  expect(await saves()).toEqual([{ enabled: false, volume: 1 }]);
  expect(await waves()).toBe('0');
  expect(await slider.getAttribute('aria-disabled')).toBe('true');
  const box = (await page.locator('.slider .track').boundingBox())!;
  const at = (level: number) => ({
    x: box.x + box.width / 2,
    y: box.y + box.height - level * (box.height / 100),
  });
  await page.mouse.move(at(20).x, at(20).y);
  await page.mouse.down();
  await page.mouse.up();
  expect(await slider.getAttribute('aria-valuenow')).toBe('100');
  expect(await saves()).toHaveLength(1);
  expect(await l.sounds()).toEqual([]);

  // On again: one click at the current volume.
  await toggle.click();
  expect(await saves()).toEqual([
    { enabled: false, volume: 1 },
    { enabled: true, volume: 1 },
  ]);
  expect(await page.evaluate(() => (window as any).__fake.sounds)).toEqual([{ name: 'Click', volume: 1 }]);

  // Drag from 50 to 60: a save per step, one click on release at the new volume.
  await page.mouse.move(at(50).x, at(50).y);
  await page.mouse.down();
  await page.mouse.move(at(60).x, at(60).y, { steps: 20 });
  await page.mouse.up();
  expect((await saves()).slice(2).map((s: any) => s.volume)).toEqual([
    0.5, 0.51, 0.52, 0.53, 0.54, 0.55, 0.56, 0.57, 0.58, 0.59, 0.6,
  ]);
  expect(await page.locator('.level').textContent()).toBe('60%');
  expect(await waves()).toBe('2');
  expect(await page.evaluate(() => (window as any).__fake.sounds.at(-1))).toEqual({
    name: 'Click',
    volume: 0.6,
  });
  const clicks = (await l.sounds()).length;

  // Volume 0 with sound on: the cross, ON still, and buttons stay silent.
  await slider.focus();
  await page.keyboard.press('Home');
  expect(await slider.getAttribute('aria-valuenow')).toBe('0');
  expect(await waves()).toBe('0');
  expect(await toggle.textContent()).toContain('ON');
  await page.mouse.click(360, 120); // outside: the panel closes
  expect(await slider.count()).toBe(0);
  await page.getByRole('button', { name: 'Wiki' }).click();
  expect(await l.sounds()).toHaveLength(clicks);
  expect((await saves()).at(-1)).toEqual({ enabled: true, volume: 0 });
  await l.close();
});
