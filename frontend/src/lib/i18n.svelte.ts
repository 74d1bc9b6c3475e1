// The current language of the screen: loads tables on demand and answers texts by key.
import { invoke } from './bridge';
import { isLanguageCode, normalizeLocale, translate, type LanguageCode, type Messages } from './messages';

type Table = { default: Messages };

// One lazily loaded script per language.
const loaders: Record<LanguageCode, () => Promise<Table>> = {
  en: () => import('../locales/en'),
  fr: () => import('../locales/fr'),
  de: () => import('../locales/de'),
  el: () => import('../locales/el'),
  es: () => import('../locales/es'),
  hi: () => import('../locales/hi'),
  it: () => import('../locales/it'),
  pl: () => import('../locales/pl'),
  pt: () => import('../locales/pt'),
  ru: () => import('../locales/ru'),
  tr: () => import('../locales/tr'),
};

class I18n {
  locale = $state<LanguageCode>('en');
  #tables = $state.raw<Partial<Record<LanguageCode, Messages>>>({});
  #latest = 0;

  async load(code: LanguageCode): Promise<void> {
    if (this.#tables[code]) return;
    const table = (await loaders[code]()).default;
    this.#tables = { ...this.#tables, [code]: table };
  }

  /** Switches once the table is there; of several quick switches the last one wins. */
  async setLocale(code: LanguageCode): Promise<void> {
    const ticket = ++this.#latest;
    try {
      await this.load(code);
    } catch (error) {
      console.error(`Failed to load language "${code}":`, error);
      return;
    }
    if (ticket !== this.#latest) return;
    this.locale = code;
    document.documentElement.lang = code;
  }

  /** Saved language, else the system's, else the web view's. Not saved. */
  async chooseAtStartup(): Promise<void> {
    let code: LanguageCode;
    try {
      const saved = await invoke('get_locale');
      code = isLanguageCode(saved) ? saved : normalizeLocale(await invoke('get_os_locale'));
    } catch {
      code = normalizeLocale(navigator.language || navigator.languages?.[0]);
    }
    await this.setLocale(code);
  }

  /** The player's choice from the selector: switch and save. */
  choose(code: LanguageCode): void {
    void this.setLocale(code);
    invoke('set_locale', { locale: code }).catch((error) =>
      console.error('Failed to persist locale:', error),
    );
  }

  t = (key: string, values?: Record<string, unknown>, fallback?: string): string =>
    translate(this.locale, this.#tables[this.locale], this.#tables.en, key, values, fallback);
}

export const i18n = new I18n();
export const t = i18n.t;
