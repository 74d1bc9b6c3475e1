import { IntlMessageFormat } from 'intl-messageformat';
import { describe, expect, test, vi } from 'vitest';
import { LANGUAGES, normalizeLocale, translate, type Messages } from '../../src/lib/messages';
import de from '../../src/locales/de';
import el from '../../src/locales/el';
import en from '../../src/locales/en';
import es from '../../src/locales/es';
import fr from '../../src/locales/fr';
import hi from '../../src/locales/hi';
import it from '../../src/locales/it';
import pl from '../../src/locales/pl';
import pt from '../../src/locales/pt';
import ru from '../../src/locales/ru';
import tr from '../../src/locales/tr';

const TABLES: Record<string, Messages> = { en, fr, de, el, es, hi, it, pl, pt, ru, tr };

test.each([
  [undefined, 'en'],
  [null, 'en'],
  ['', 'en'],
  ['pt_BR', 'pt'],
  ['EN-us', 'en'],
  ['zh-CN', 'en'],
  ['de', 'de'],
  ['ru-RU', 'ru'],
  ['el_GR.UTF-8', 'el'],
  ['hi-IN', 'hi'],
  ['tlh', 'en'],
  [42, 'en'],
])('language tag %j is %s', (tag, code) => expect(normalizeLocale(tag)).toBe(code));

describe('formatting', () => {
  const say = (code: string, key: string, values?: Record<string, unknown>) =>
    translate(code, TABLES[code], en, key, values);

  test.each([
    ['en', 'status.outdated', { files: 1, size: '1.50' }, 'Update available · 1 file · 1.50 GB'],
    ['en', 'status.outdated', { files: 1234, size: '0.01' }, 'Update available · 1,234 files · 0.01 GB'],
    ['pl', 'status.outdated', { files: 1, size: '1.00' }, 'Dostepna aktualizacja · 1 plik · 1.00 GB'],
    ['pl', 'status.outdated', { files: 2, size: '1.00' }, 'Dostepna aktualizacja · 2 pliki · 1.00 GB'],
    ['pl', 'status.outdated', { files: 5, size: '1.00' }, 'Dostepna aktualizacja · 5 plikow · 1.00 GB'],
    ['pl', 'status.outdated', { files: 22, size: '1.00' }, 'Dostepna aktualizacja · 22 pliki · 1.00 GB'],
    ['ru', 'status.outdated', { files: 21, size: '2.00' }, 'Доступно обновление · 21 файл · 2.00 ГБ'],
    ['ru', 'status.outdated', { files: 3, size: '2.00' }, 'Доступно обновление · 3 файла · 2.00 ГБ'],
    ['ru', 'status.outdated', { files: 11, size: '2.00' }, 'Доступно обновление · 11 файлов · 2.00 ГБ'],
    ['fr', 'status.outdated', { files: 2, size: '0.50' }, 'Mise a jour disponible · 2 fichiers · 0.50 Go'],
    ['pt', 'status.outdated', { files: 0, size: '0.00' }, 'Atualizacao disponivel · 0 arquivos · 0.00 GB'],
    ['pt', 'status.outdated', { files: 1, size: '0.10' }, 'Atualizacao disponivel · 1 arquivo · 0.10 GB'],
    ['hi', 'status.outdated', { files: 0, size: '0.00' }, 'अपडेट उपलब्ध · 0 फ़ाइलें · 0.00 GB'],
    ['hi', 'status.outdated', { files: 1, size: '0.10' }, 'अपडेट उपलब्ध · 1 फ़ाइल · 0.10 GB'],
    [
      'de',
      'error.download_failures',
      { count: 1 },
      '1 Datei konnte nach mehreren Versuchen nicht heruntergeladen werden.',
    ],
    // the paused line: the percentage as given, the files left in each language's plural categories
    ['en', 'status.paused', { percent: '42.0', files: 1 }, 'Paused · 42.0% · 1 file left'],
    ['en', 'status.paused', { percent: '0.5', files: 1234 }, 'Paused · 0.5% · 1,234 files left'],
    ['pl', 'status.paused', { percent: '9.9', files: 1 }, 'Wstrzymano · 9.9% · pozostal 1 plik'],
    ['pl', 'status.paused', { percent: '9.9', files: 3 }, 'Wstrzymano · 9.9% · pozostaly 3 pliki'],
    ['pl', 'status.paused', { percent: '9.9', files: 12 }, 'Wstrzymano · 9.9% · pozostalo 12 plikow'],
    ['ru', 'status.paused', { percent: '50.0', files: 21 }, 'Пауза · 50.0% · остался 21 файл'],
    ['ru', 'status.paused', { percent: '50.0', files: 4 }, 'Пауза · 50.0% · осталось 4 файла'],
    ['ru', 'status.paused', { percent: '50.0', files: 5 }, 'Пауза · 50.0% · осталось 5 файлов'],
    ['pt', 'status.paused', { percent: '1.0', files: 0 }, 'Em pausa · 1.0% · 0 arquivos restantes'],
    ['fr', 'status.paused', { percent: '1.0', files: 1 }, 'En pause · 1.0% · 1 fichier restant'],
    ['tr', 'status.paused', { percent: '7.5', files: 2 }, 'Duraklatildi · 7.5% · 2 dosya kaldi'],
    ['de', 'status.paused', { percent: '42.5', files: 2 }, 'Angehalten · 42.5% · noch 2 Dateien'],
    ['de', 'limit.rate', { rate: '2.5' }, '2.5 MB/s'],
    // the title-bar buttons' labels name their current value in the language's own order and punctuation
    ['fr', 'a11y.language_current', { code: 'FR' }, 'Changer de langue : FR'],
    ['tr', 'a11y.download_limit_current', { limit: 'Limitsiz' }, 'Indirme hizi limiti: Limitsiz'],
    // simple placeholders are written as given: no digit grouping
    ['en', 'status.verifying', { done: 1234, total: 5000 }, 'Verifying files... 1234/5000'],
    ['ru', 'status.verifying', { done: 1234, total: 5000 }, 'Проверка файлов... 1234/5000'],
  ])('%s %s %j', (code, key, values, text) => expect(say(code, key, values)).toBe(text));

  test('without values a message keeps its braces as stored', () => {
    expect(say('en', 'status.verifying')).toBe('Verifying files... {done}/{total}');
  });

  test('a missing key answers the default, else the key, with a warning', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(translate('en', en, en, 'no.such.key', undefined, 'Fallback')).toBe('Fallback');
    expect(translate('en', en, en, 'no.such.key')).toBe('no.such.key');
    expect(translate('en', en, en, 'toString')).toBe('toString');
    expect(warn).toHaveBeenCalledTimes(3);
    warn.mockRestore();
  });

  test('a message that cannot be formatted is answered as stored, with a warning', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(say('en', 'status.up_to_date', { other: 1 })).toBe('Up to date · v{version}');
    expect(translate('en', { bad: 'x {a, plural, one {#}' }, en, 'bad', { a: 1 })).toBe(
      'x {a, plural, one {#}',
    );
    expect(warn).toHaveBeenCalledTimes(2);
    warn.mockRestore();
  });

  test('markup-like text is not interpreted', () => {
    expect(translate('en', { k: '<b>{n}</b>' }, en, 'k', { n: 3 })).toBe('<b>3</b>');
  });
});

// What each message asks for: placeholder names, and the branches of each plural.
function shape(message: string, code: string) {
  const names = new Set<string>();
  const plurals: Record<string, string[]> = {};
  const walk = (nodes: any[]) => {
    for (const node of nodes) {
      if (node.type === 1) names.add(node.value);
      if (node.type === 6) {
        names.add(node.value);
        plurals[node.value] = Object.keys(node.options).sort();
        for (const option of Object.values<any>(node.options)) walk(option.value);
      }
    }
  };
  walk(new IntlMessageFormat(message, code).getAst() as any[]);
  return { names: [...names].sort(), plurals };
}

describe('language tables', () => {
  const keys = Object.keys(en).sort();
  const ASCII_ONLY = ['de', 'es', 'fr', 'it', 'pl', 'pt', 'tr'];
  const ZERO_IS_ONE = ['hi', 'pt'];

  test('English has the 59 keys', () => expect(keys).toHaveLength(59));

  test.each(LANGUAGES.map((l) => l.code))('%s matches English key for key', (code) => {
    const table = TABLES[code];
    expect(Object.keys(table).sort()).toEqual(keys);
    expect(table['titlebar.title']).toBe('Vaelora');
    expect(table['community.discord']).toBe('Discord');
    // Portuguese and Hindi count 0 as "one": their exact =0 branch keeps "0 files" plural.
    const categories = [
      ...(ZERO_IS_ONE.includes(code) ? ['=0'] : []),
      ...(code === 'pl' || code === 'ru' ? ['few', 'many', 'one', 'other'] : ['one', 'other']),
    ];
    for (const key of keys) {
      const mine = shape(table[key], code);
      const english = shape(en[key as keyof typeof en], 'en');
      expect(mine.names, key).toEqual(english.names);
      for (const name of Object.keys(english.plurals)) expect(mine.plurals[name], key).toEqual(categories);
      if (ASCII_ONLY.includes(code)) expect(table[key].replaceAll('·', ''), key).toMatch(/^[\x20-\x7e]*$/);
    }
  });

  test.each([
    ['fr', 'JOUER'],
    ['de', 'SPIELEN'],
    ['pl', 'GRAJ'],
    ['ru', 'ИГРАТЬ'],
    ['tr', 'OYNA'],
  ])('the %s play button reads %s', (code, text) => expect(TABLES[code]['button.play']).toBe(text));

  // Texts a reader of each language corrected: a wrong meaning, labels that wrapped in the error panel's
  // column, a button that read "Next", quoting of the button a message names.
  test.each([
    ['tr', 'a11y.download_limit', 'Indirme hizi limiti'],
    ['tr', 'limit.none', 'Limitsiz'],
    ['fr', 'report.copied', 'Rapport copie'],
    ['de', 'report.copied', 'Bericht kopiert'],
    ['es', 'report.copied', 'Informe copiado'],
    ['it', 'report.copied', 'Rapporto copiato'],
    ['pl', 'report.copied', 'Raport skopiowany'],
    ['pt', 'report.copied', 'Relatorio copiado'],
    ['ru', 'report.copied', 'Отчёт скопирован'],
    ['el', 'report.copied', 'Η αναφορά αντιγράφηκε'],
    ['el', 'button.copy_report', 'Αντιγραφή αναφοράς'],
    ['ru', 'button.copy_report', 'Копировать отчёт'],
    ['el', 'button.resume', 'Συνέχιση'],
    ['ru', 'limit.none', 'Без ограничений'],
    ['de', 'a11y.download_limit', 'Download-Limit'],
    [
      'pt',
      'error.hash_mismatch',
      'Um arquivo foi corrompido durante o download. Clique em "Tentar novamente" para baixa-lo de novo.',
    ],
    [
      'el',
      'error.hash_mismatch',
      'Ένα αρχείο καταστράφηκε κατά τη λήψη. Πατήστε «Επανάληψη» για να ληφθεί ξανά.',
    ],
  ])('%s %s reads %j', (code, key, text) => expect(TABLES[code][key]).toBe(text));

  // The paused line prints the percentage as the progress panel under it does.
  test.each(LANGUAGES.map((l) => l.code))('%s writes the paused percentage as {percent}%', (code) =>
    expect(TABLES[code]['status.paused']).toContain(' {percent}% '),
  );

  // A message that names a button quotes it as the table writes the button's own text.
  test.each(LANGUAGES.map((l) => l.code))('%s names the Retry button in its hash mismatch text', (code) =>
    expect(TABLES[code]['error.hash_mismatch']).toContain(TABLES[code]['button.retry']),
  );

  test('the telling plural rows stand as given', () => {
    expect(tr['status.outdated']).toBe(
      'Guncelleme mevcut · {files, plural, one {# dosya} other {# dosya}} · {size} GB',
    );
    expect(ru['error.download_failures']).toBe(
      'Не удалось загрузить {count, plural, one {# файл} few {# файла} many {# файлов} other {# файлов}} после нескольких попыток.',
    );
    expect(pl['error.download_failures']).toBe(
      '{count, plural, one {Nie udalo sie pobrac # pliku} few {Nie udalo sie pobrac # plikow} many {Nie udalo sie pobrac # plikow} other {Nie udalo sie pobrac # plikow}} po kilku probach.',
    );
  });
});
