import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// Build settings read by the page (see README): VITE_DISCORD_URL, VITE_WIKI_URL and VITE_WEBSITE_URL
// are the addresses of the three community links; unset, the defaults in src/lib/links.ts apply.
export default defineConfig({
  // Root-absolute asset URLs: the shell serves dist/ at the root of its own origin.
  base: '/',
  plugins: [svelte()],
  build: {
    // Everything stays a separate file (no data: URLs), and no preload helper is injected.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
  },
});
