/// <reference types="svelte" />
/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_DISCORD_URL?: string;
  readonly VITE_WIKI_URL?: string;
  readonly VITE_WEBSITE_URL?: string;
}
