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
  return t(errorKey(error), errorValues(error), error.message);
}

/** The text copied by "copy error report": the shell's identification line, then code, message and details. */
export function errorReport(head: string, error: LauncherError): string {
  return `${head}\ncode=${error.code}\nmessage=${error.message}\ndata=${JSON.stringify(error.data ?? null)}`;
}
