// A small W3C WebDriver client over fetch: just the endpoints the scenarios use.

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(
      `${method} ${path}: HTTP ${status} ${value?.error ?? ''}: ${value?.message ?? JSON.stringify(value)}`,
    );
    this.code = value?.error;
  }
}

async function request(base, method, path, body, timeoutMs) {
  let response;
  try {
    response = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch (error) {
    throw new Error(`${method} ${path}: no answer from the driver at ${base} (${error.message})`);
  }
  const text = await response.text();
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error(`${method} ${path}: HTTP ${response.status}, not JSON: ${text.slice(0, 200)}`);
  }
  if (!response.ok) throw new WebDriverError(method, path, response.status, parsed.value);
  return parsed.value;
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  /** Starts a session: the driver starts `binary` and takes over the web view the application hands it. */
  static async create(base, { browserName, binary, args = [] }, timeoutMs = 60_000) {
    const alwaysMatch = { 'webkitgtk:browserOptions': { binary, args } };
    if (browserName !== undefined) alwaysMatch.browserName = browserName;
    const value = await request(base, 'POST', '/session', { capabilities: { alwaysMatch } }, timeoutMs);
    return new Session(base, value.sessionId, value.capabilities);
  }

  #call(method, path, body, timeoutMs = 20_000) {
    return request(this.base, method, `/session/${this.id}${path}`, body, timeoutMs);
  }

  /** The element's reference, or null when nothing matches the CSS selector. */
  async find(selector) {
    try {
      const value = await this.#call('POST', '/element', { using: 'css selector', value: selector });
      return value[ELEMENT_KEY];
    } catch (error) {
      if (error.code === 'no such element') return null;
      throw error;
    }
  }

  async click(element) {
    await this.#call('POST', `/element/${element}/click`, {});
  }

  async text(element) {
    return this.#call('GET', `/element/${element}/text`);
  }

  async execute(script, args = []) {
    return this.#call('POST', '/execute/sync', { script, args });
  }

  /** The page as a PNG. */
  async screenshot() {
    return Buffer.from(await this.#call('GET', '/screenshot', undefined, 30_000), 'base64');
  }

  async delete() {
    await this.#call('DELETE', '', undefined, 15_000);
  }
}

/** Waits until the driver at `base` says it can start a session. */
export async function driverReady(base) {
  try {
    const value = await request(base, 'GET', '/status', undefined, 2_000);
    return value?.ready === true;
  } catch {
    return false;
  }
}
