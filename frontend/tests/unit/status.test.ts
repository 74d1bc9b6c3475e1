import { expect, test } from 'vitest';
import { translate } from '../../src/lib/messages';
import { statusLine } from '../../src/lib/status';
import en from '../../src/locales/en';

const t = (key: string, values?: Record<string, unknown>, fallback?: string) =>
  translate('en', en, en, key, values, fallback);

const result = (files: number, total_bytes: number) => ({
  remote_version: '2.4.1',
  files_to_download: Array.from({ length: files }, (_, i) => ({ path: `f${i}`, size: 1, sha256: '' })),
  total_bytes,
});
const none = { done: 0, total: 0 };

test.each([
  ['boot', null, none, 'Checking...', 'plain'],
  ['checking', result(0, 0), none, 'Checking...', 'plain'],
  ['checking', null, { done: 1234, total: 5000 }, 'Verifying files... 1234/5000', 'plain'],
  ['up_to_date', result(0, 0), none, 'Up to date · v2.4.1', 'good'],
  ['up_to_date', null, none, '', 'good'],
  ['outdated', result(1, 1610612736), none, 'Update available · 1 file · 1.50 GB', 'warning'],
  ['outdated', result(1234, 1023), none, 'Update available · 1,234 files · 0.00 GB', 'warning'],
  ['downloading', result(3, 10), none, 'Downloading...', 'plain'],
  ['launching', result(0, 0), none, 'Launching...', 'plain'],
  ['playing', null, none, 'Game running...', 'good'],
])('%s', (state, checkResult, verify, text, tone) =>
  expect(statusLine({ state, checkResult, verify }, t)).toEqual({ text, tone }),
);
