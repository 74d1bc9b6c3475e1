// The colour theme: one of four palettes chosen by the data-theme attribute of the root element.
import { invoke } from './bridge';

export const THEMES = [
  { name: 'red', label: 'Red', swatch: '#e63946' },
  { name: 'blue', label: 'Blue', swatch: '#4682ff' },
  { name: 'yellow', label: 'Yellow', swatch: '#ffd166' },
  { name: 'green', label: 'Green', swatch: '#77dd77' },
] as const;

export type ThemeName = (typeof THEMES)[number]['name'];

export function isThemeName(value: unknown): value is ThemeName {
  return THEMES.some((theme) => theme.name === value);
}

class Theme {
  current = $state<ThemeName>('red');

  apply(name: ThemeName): void {
    this.current = name;
    document.documentElement.dataset.theme = name;
  }

  async loadSaved(): Promise<void> {
    try {
      const saved = await invoke('get_theme');
      if (isThemeName(saved)) this.apply(saved);
    } catch {
      // red stays
    }
  }

  choose(name: ThemeName): void {
    this.apply(name);
    invoke('set_theme', { theme: name }).catch((error) => console.error('Failed to persist theme:', error));
  }
}

export const theme = new Theme();
