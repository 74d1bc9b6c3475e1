// Message tables and their formatting: lookup with English as fallback, ICU MessageFormat with CLDR plurals.
import { IntlMessageFormat } from 'intl-messageformat';

export type Messages = Record<string, string>;

export const LANGUAGES = [
  { code: 'en', name: 'English', flag: '🇬🇧' },
  { code: 'fr', name: 'Francais', flag: '🇫🇷' },
  { code: 'de', name: 'Deutsch', flag: '🇩🇪' },
  { code: 'el', name: 'Ελληνικά', flag: '🇬🇷' },
  { code: 'es', name: 'Espanol', flag: '🇪🇸' },
  { code: 'hi', name: 'हिन्दी', flag: '🇮🇳' },
  { code: 'it', name: 'Italiano', flag: '🇮🇹' },
  { code: 'pl', name: 'Polski', flag: '🇵🇱' },
  { code: 'pt', name: 'Portugues', flag: '🇵🇹' },
  { code: 'ru', name: 'Русский', flag: '🇷🇺' },
  { code: 'tr', name: 'Turkce', flag: '🇹🇷' },
] as const;

export type LanguageCode = (typeof LANGUAGES)[number]['code'];

const CODES: ReadonlySet<string> = new Set(LANGUAGES.map((l) => l.code));

export function isLanguageCode(value: unknown): value is LanguageCode {
  return typeof value === 'string' && CODES.has(value);
}

/** A language tag such as "pt_BR" or "EN-us" reduced to one of our codes; anything unknown is English. */
export function normalizeLocale(tag: unknown): LanguageCode {
  if (typeof tag !== 'string' || tag === '') return 'en';
  const base = tag.split(/[-_]/)[0].toLowerCase();
  return isLanguageCode(base) ? base : 'en';
}

// Parsed messages are kept: the same few texts are formatted again on every progress event.
const formatters = new Map<string, IntlMessageFormat>();

function formatter(locale: string, message: string): IntlMessageFormat {
  const id = locale + '\u0000' + message;
  let f = formatters.get(id);
  if (!f) {
    f = new IntlMessageFormat(message, locale, undefined, { ignoreTag: true });
    formatters.set(id, f);
  }
  return f;
}

function lookup(table: Messages | undefined, key: string): string | undefined {
  return table && Object.hasOwn(table, key) ? table[key] : undefined;
}

/**
 * The text of a key: from the current table, else the English one, else the fallback or the key itself.
 * Without values the message is returned as stored; with values it is formatted for the language.
 */
export function translate(
  locale: string,
  current: Messages | undefined,
  english: Messages | undefined,
  key: string,
  values?: Record<string, unknown>,
  fallback?: string,
): string {
  const message = lookup(current, key) ?? lookup(english, key);
  if (message === undefined) {
    console.warn(`No text for message key "${key}"`);
    return fallback ?? key;
  }
  if (values === undefined) return message;
  try {
    return String(formatter(locale, message).format(values as Record<string, string | number>));
  } catch (error) {
    console.warn(`Cannot format message "${key}":`, error);
    return message;
  }
}
