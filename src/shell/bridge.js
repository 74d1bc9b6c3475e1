// The page's bridge to the launcher shell, injected before any page script runs. It defines
// window.__VAELORA__ and nothing else the page is meant to use; the page reaches the shell only through it.
//
// Requests go to the shell as JSON text {id, op, ...}; the shell answers each exactly once. Answers, events
// and focus changes come back in batches, in the order the shell produced them, through the receiver
// registered under Symbol.for('vaelora.shell.receive').
(() => {
  'use strict';

  if (Object.prototype.hasOwnProperty.call(window, '__VAELORA__')) {
    return;
  }

  // The shell's inbound channel: WebKitGTK's script message handler, or WebView2's web message port.
  const gtkChannel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vaelora;
  const edgeChannel = window.chrome && window.chrome.webview;
  let post;
  if (gtkChannel) {
    post = (text) => gtkChannel.postMessage(text);
  } else if (edgeChannel) {
    post = (text) => edgeChannel.postMessage(text);
  } else {
    post = () => {
      throw new Error('the launcher shell is not reachable from this page');
    };
  }

  const pending = new Map(); // request id -> {resolve, reject}
  const eventHandlers = new Map(); // event name -> Map(subscription token -> handler)
  const focusHandlers = new Map(); // subscription token -> handler
  let nextId = 1;
  let nextToken = 1;

  function request(op, fields) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      let text;
      try {
        text = JSON.stringify(Object.assign({}, fields, { id, op }));
      } catch (error) {
        reject(error);
        return;
      }
      pending.set(id, { resolve, reject });
      try {
        post(text);
      } catch (error) {
        pending.delete(id);
        reject(error);
      }
    });
  }

  // Runs a page handler; one that throws must not keep the others from their messages.
  function callHandler(handler, value) {
    try {
      handler(value);
    } catch (error) {
      console.error(error);
    }
  }

  function deliver(message) {
    if (message === null || typeof message !== 'object') {
      return;
    }
    if (typeof message.id === 'number') {
      const waiting = pending.get(message.id);
      if (waiting) {
        pending.delete(message.id);
        if (Object.prototype.hasOwnProperty.call(message, 'ok')) {
          waiting.resolve(message.ok);
        } else {
          waiting.reject(message.error);
        }
      }
    } else if (typeof message.event === 'string') {
      const handlers = eventHandlers.get(message.event);
      if (handlers) {
        for (const [token, handler] of [...handlers]) {
          if (handlers.has(token)) {
            callHandler(handler, { event: message.event, payload: message.payload });
          }
        }
      }
    } else if (typeof message.focus === 'boolean') {
      for (const [token, handler] of [...focusHandlers]) {
        if (focusHandlers.has(token)) {
          callHandler(handler, message.focus);
        }
      }
    }
  }

  function receive(batch) {
    if (!Array.isArray(batch)) {
      batch = [batch];
    }
    for (const message of batch) {
      deliver(message);
    }
  }

  function subscribe(handlers, handler) {
    if (typeof handler !== 'function') {
      return Promise.reject(new TypeError('the handler must be a function'));
    }
    const token = nextToken++;
    handlers.set(token, handler);
    return Promise.resolve(() => {
      handlers.delete(token);
    });
  }

  function invoke(cmd, args) {
    if (typeof cmd !== 'string') {
      return Promise.reject(new TypeError('the command name must be a string'));
    }
    return request('invoke', { cmd, args: args === undefined ? {} : args });
  }

  function listen(event, handler) {
    if (typeof event !== 'string') {
      return Promise.reject(new TypeError('the event name must be a string'));
    }
    let handlers = eventHandlers.get(event);
    if (!handlers) {
      handlers = new Map();
      eventHandlers.set(event, handlers);
    }
    return subscribe(handlers, handler);
  }

  const done = () => undefined;

  const bridge = Object.freeze({
    invoke,
    listen,
    window: Object.freeze({
      minimize: () => request('minimize').then(done),
      close: () => request('close').then(done),
      startDragging: () => request('start_dragging').then(done),
      onFocusChanged: (handler) => subscribe(focusHandlers, handler),
    }),
    app: Object.freeze({
      getVersion: () => request('version'),
    }),
  });

  Object.defineProperty(window, '__VAELORA__', { value: bridge, enumerable: true });
  Object.defineProperty(window, Symbol.for('vaelora.shell.receive'), { value: receive });

  if (edgeChannel) {
    edgeChannel.addEventListener('message', (event) => receive(event.data));
  }

  // The window has no frame: a primary-button press on an element that itself carries the drag mark moves
  // the window. Its children (title text, buttons) do not. The window is not resizable, so the maximise
  // toggle a double press would send changes nothing, and none is sent.
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.detail === 2) {
      return;
    }
    const target = event.target;
    if (target instanceof Element && target.hasAttribute('data-vaelora-drag-region')) {
      request('start_dragging').catch(done);
    }
  });

  // Links that would open a new window (or any link clicked with Ctrl or Shift) go to the system's opener
  // when they are web, mail or telephone addresses; the view itself never leaves the page.
  const OPENABLE = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  const SAME_WINDOW_TARGETS = new Set(['', '_self', '_parent', '_top']);
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) {
      return;
    }
    const link = event.target instanceof Element ? event.target.closest('a[href], area[href]') : null;
    if (!link) {
      return;
    }
    const target = (link.getAttribute('target') || '').trim().toLowerCase();
    if (SAME_WINDOW_TARGETS.has(target) && !event.ctrlKey && !event.shiftKey) {
      return;
    }
    let url;
    try {
      url = new URL(link.getAttribute('href'), document.baseURI);
    } catch {
      return;
    }
    if (OPENABLE.has(url.protocol)) {
      event.preventDefault();
      request('open_link', { url: url.href }).catch((error) => console.error('open_link failed', error));
    }
  });
})();
