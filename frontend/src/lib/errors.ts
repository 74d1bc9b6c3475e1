// Errors as the screen handles them: the back end's coded error objects, and anything else turned into one.

export interface LauncherError {
  code: string;
  message: string;
  data: unknown;
}

/** Codes that mean the content server cannot be reached: shown as "offline", retried by a timer. */
const UNREACHABLE = new Set(['NETWORK_CONNECT', 'NETWORK_TIMEOUT']);

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** Any rejection or error value as readable text. */
export function asText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message || String(value);
  if (isPlainObject(value) && typeof value.message === 'string') return value.message;
  if (isPlainObject(value) || Array.isArray(value)) {
    try {
      return JSON.stringify(value);
    } catch {
      return String(value);
    }
  }
  return String(value);
}

export function toLauncherError(value: unknown): LauncherError {
  if (isPlainObject(value) && typeof value.code === 'string') {
    return {
      code: value.code,
      message: typeof value.message === 'string' ? value.message : asText(value.message ?? ''),
      data: value.data ?? null,
    };
  }
  return { code: 'OTHER', message: asText(value), data: null };
}

export function isUnreachable(error: LauncherError): boolean {
  return UNREACHABLE.has(error.code);
}

/** How the back end begins the `first` failure of a download that stopped for want of disk space. */
const NO_DISK_SPACE = 'Not enough disk space: ';

/** A download that ended because the disk is full: not a pause, and shown with its reason. */
export function isDiskFull(error: LauncherError): boolean {
  if (error.code !== 'DOWNLOAD_FAILURES' || !isPlainObject(error.data)) return false;
  const first = error.data.first;
  return typeof first === 'string' && first.startsWith(NO_DISK_SPACE);
}

export function errorKey(error: LauncherError): string {
  return 'error.' + error.code.toLowerCase();
}

/** Values for the error's message: every detail field, then the error's own message over any of that name. */
export function errorValues(error: LauncherError): Record<string, unknown> {
  const fields = isPlainObject(error.data) ? error.data : {};
  return { ...fields, message: error.message };
}

export type Translate = (key: string, values?: Record<string, unknown>, fallback?: string) => string;

/** The text shown for an error: its code's message, else the error's own message. */
export function errorText(error: LauncherError, t: Translate): string {
  if (isDiskFull(error)) {
    // A file system error like any other, with the back end's reason ("Not enough disk space: ...").
    const first = (error.data as { first: string }).first;
    return t('error.io', { message: first }, first);
  }
  return t(errorKey(error), errorValues(error), error.message);
}

/** The text copied by "copy error report": the shell's identification line, then code, message and details. */
export function errorReport(head: string, error: LauncherError): string {
  return `${head}\ncode=${error.code}\nmessage=${error.message}\ndata=${JSON.stringify(error.data ?? null)}`;
}
