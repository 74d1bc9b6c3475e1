import { describe, expect, test, vi } from 'vitest';
import { errorReport, errorText, isUnreachable, toLauncherError } from '../../src/lib/errors';
import { translate } from '../../src/lib/messages';
import en from '../../src/locales/en';
import de from '../../src/locales/de';

const tEn = (key: string, values?: Record<string, unknown>, fallback?: string) =>
  translate('en', en, en, key, values, fallback);

describe('turning rejection values into coded errors', () => {
  test.each([
    [
      { code: 'IO', message: 'IO error: disk full', data: null },
      { code: 'IO', message: 'IO error: disk full', data: null },
    ],
    [
      { code: 'NETWORK_STATUS', message: 'HTTP 503 for u', data: { status: 503, url: 'u' } },
      { code: 'NETWORK_STATUS', message: 'HTTP 503 for u', data: { status: 503, url: 'u' } },
    ],
    [
      { code: 'CANCELLED', message: 'Task cancelled' },
      { code: 'CANCELLED', message: 'Task cancelled', data: null },
    ],
    [
      'missing argument `fullVerify`',
      { code: 'OTHER', message: 'missing argument `fullVerify`', data: null },
    ],
    [
      { code: 7, message: 'x' },
      { code: 'OTHER', message: 'x', data: null },
    ],
    [{ reason: 'odd' }, { code: 'OTHER', message: '{"reason":"odd"}', data: null }],
    [new Error('boom'), { code: 'OTHER', message: 'boom', data: null }],
    [null, { code: 'OTHER', message: 'null', data: null }],
  ])('%j', (value, error) => expect(toLauncherError(value)).toEqual(error));
});

test.each([
  ['NETWORK_CONNECT', true],
  ['NETWORK_TIMEOUT', true],
  ['NETWORK_TLS', false],
  ['NETWORK_STATUS', false],
  ['IO', false],
  ['OTHER', false],
])('%s leads to the offline panel: %s', (code, offline) =>
  expect(isUnreachable({ code, message: '', data: null })).toBe(offline),
);

describe('the text shown for an error', () => {
  test.each([
    [
      { code: 'NETWORK_STATUS', message: 'HTTP 503 for u', data: { status: 503, url: 'u' } },
      'Server returned HTTP 503. Please try again later.',
    ],
    [{ code: 'IO', message: 'IO error: disk full', data: null }, 'File system error: IO error: disk full'],
    [
      { code: 'DOWNLOAD_FAILURES', message: '1 file(s) failed: a', data: { count: 1, first: 'a' } },
      '1 file could not be downloaded after multiple attempts.',
    ],
    [
      { code: 'DOWNLOAD_FAILURES', message: '3 file(s) failed: a', data: { count: 3, first: 'a' } },
      '3 files could not be downloaded after multiple attempts.',
    ],
    // a download stopped by a full disk shows its reason, not the number of files
    [
      {
        code: 'DOWNLOAD_FAILURES',
        message: '2 file(s) failed: Not enough disk space: 10.00 MB needed, 6.01 MB free',
        data: { count: 2, first: 'Not enough disk space: 10.00 MB needed, 6.01 MB free' },
      },
      'File system error: Not enough disk space: 10.00 MB needed, 6.01 MB free',
    ],
    // the error's own message wins over a detail field of that name
    [{ code: 'OTHER', message: 'real', data: { message: 'detail' } }, 'An unexpected error occurred: real'],
    // a plain-string rejection
    [toLauncherError('bad argument'), 'An unexpected error occurred: bad argument'],
    // a code without a message key shows its own message
    [{ code: 'SOMETHING_NEW', message: 'As sent by the back end', data: null }, 'As sent by the back end'],
  ])('%j', (error, text) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(errorText(error, tEn)).toBe(text);
    warn.mockRestore();
  });

  test('in another language, with English filling a gap', () => {
    const { 'error.json': _dropped, ...partial } = de;
    const tDe = (key: string, values?: Record<string, unknown>, fallback?: string) =>
      translate('de', partial, en, key, values, fallback);
    expect(errorText({ code: 'CANCELLED', message: 'Task cancelled', data: null }, tDe)).toBe(
      'Vorgang abgebrochen.',
    );
    expect(errorText({ code: 'JSON', message: 'x', data: null }, tDe)).toBe(
      'The server returned an invalid response.',
    );
  });
});

test('the copied report', () => {
  const head = 'Launcher v1.0.0 | linux-x86_64 | locale=de-DE | base_url=https://cdn.example';
  expect(
    errorReport(head, {
      code: 'HASH_MISMATCH',
      message: 'Hash mismatch for a/b',
      data: { path: 'a/b', expected: 'e', got: 'g' },
    }),
  ).toBe(
    head +
      '\ncode=HASH_MISMATCH\nmessage=Hash mismatch for a/b\ndata={"path":"a/b","expected":"e","got":"g"}',
  );
  expect(errorReport(head, { code: 'CANCELLED', message: 'Task cancelled', data: null })).toBe(
    head + '\ncode=CANCELLED\nmessage=Task cancelled\ndata=null',
  );
});
