import { defineConfig } from 'vitest/config';

// Browser tests: real Chromium (Debian's) on the production build in dist/, one file at a time.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
