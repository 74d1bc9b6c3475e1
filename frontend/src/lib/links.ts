// Community link addresses, set at build time through VITE_DISCORD_URL, VITE_WIKI_URL and VITE_WEBSITE_URL.
export const COMMUNITY_LINKS = [
  {
    key: 'community.discord',
    icon: 'chat',
    url: import.meta.env.VITE_DISCORD_URL || 'https://discord.gg/vaelora',
  },
  { key: 'community.wiki', icon: 'book', url: import.meta.env.VITE_WIKI_URL || 'https://vaelora.com/wiki' },
  {
    key: 'community.website',
    icon: 'globe',
    url: import.meta.env.VITE_WEBSITE_URL || 'https://vaelora.com/',
  },
] as const;
