import './app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { i18n } from './lib/i18n.svelte';

// English is loaded before the screen appears: it is both the first language shown and the fallback.
async function boot(): Promise<void> {
  try {
    await i18n.load('en');
  } catch (error) {
    console.error('Failed to load the English texts:', error);
  }
  mount(App, { target: document.getElementById('app')! });
}

void boot();
