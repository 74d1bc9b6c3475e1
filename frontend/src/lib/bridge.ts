// The page's only door to the shell: everything it asks of the back end or the window goes through here.

export type Unsubscribe = () => void;

interface ShellBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(
    event: string,
    handler: (message: { event: string; payload: unknown }) => void,
  ): Promise<Unsubscribe>;
  window: {
    minimize(): Promise<void>;
    close(): Promise<void>;
    onFocusChanged(handler: (focused: boolean) => void): Promise<Unsubscribe>;
  };
  app: { getVersion(): Promise<string> };
}

declare global {
  interface Window {
    __VAELORA__?: ShellBridge;
  }
}

function shell(): ShellBridge {
  const bridge = window.__VAELORA__;
  if (!bridge) throw new Error('the launcher shell is not available');
  return bridge;
}

// Wraps a call so that a missing shell becomes a rejected promise, like any other failure.
function call<T>(run: (bridge: ShellBridge) => Promise<T>): Promise<T> {
  try {
    return run(shell());
  } catch (error) {
    return Promise.reject(error);
  }
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return call((b) => b.invoke(cmd, args) as Promise<T>);
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unsubscribe> {
  return call((b) => b.listen(event, (message) => handler(message?.payload as T)));
}

export const appWindow = {
  minimize: () => call((b) => b.window.minimize()),
  close: () => call((b) => b.window.close()),
  onFocusChanged: (handler: (focused: boolean) => void) => call((b) => b.window.onFocusChanged(handler)),
};

export function getVersion(): Promise<string> {
  return call((b) => b.app.getVersion());
}
