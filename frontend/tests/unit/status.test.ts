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
const progress = (completed_bytes: number, total_bytes: number, files_done: number, files_total: number) => ({
  completed_bytes,
  total_bytes,
  files_done,
  files_total,
});

test.each<[string, ReturnType<typeof result> | null, typeof none, string, string, object?]>([
  ['boot', null, none, 'Checking...', 'plain'],
  ['checking', result(0, 0), none, 'Checking...', 'plain'],
  ['checking', null, { done: 1234, total: 5000 }, 'Verifying files... 1234/5000', 'plain'],
  ['up_to_date', result(0, 0), none, 'Up to date · v2.4.1', 'good'],
  ['up_to_date', null, none, '', 'good'],
  ['outdated', result(1, 1610612736), none, 'Update available · 1 file · 1.50 GB', 'warning'],
  ['outdated', result(1234, 1023), none, 'Update available · 1,234 files · 0.00 GB', 'warning'],
  ['downloading', result(3, 10), none, 'Downloading...', 'plain'],
  ['downloading', result(3, 10), none, 'Pausing...', 'plain', { pausing: true }],
  [
    'paused',
    result(3, 10),
    none,
    'Paused · 25.0% · 2 files left',
    'warning',
    { progress: progress(25, 100, 1, 3) },
  ],
  // a retried file can take the count past the total; nothing is shown as negative
  ['paused', null, none, 'Paused · 0.0% · 0 files left', 'warning', { progress: progress(0, 0, 4, 3) }],
  ['launching', result(0, 0), none, 'Launching...', 'plain'],
  ['playing', null, none, 'Game running...', 'good'],
])('%s %s', (state, checkResult, verify, text, tone, extra = {}) =>
  expect(statusLine({ state, checkResult, verify, ...extra }, t)).toEqual({ text, tone }),
);
