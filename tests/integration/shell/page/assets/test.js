// Exercises the bridge from inside a real page and reports what it saw through the `report` command;
// focus changes are passed on through `note` as they come.
const shell = window.__VAELORA__;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const settle = (promise) =>
  promise.then(
    (value) => ({ ok: value === undefined ? 'undefined' : value }),
    (error) => ({ error }),
  );

function link(href, target) {
  const a = document.createElement('a');
  a.href = href;
  if (target) a.target = target;
  a.textContent = href;
  document.getElementById('links').append(a);
  return a;
}

function click(element, modifiers = {}) {
  element.dispatchEvent(
    new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...modifiers }),
  );
}

// Waits until `count` closing events of emit_sequence have arrived.
function sequenceDone(count) {
  return new Promise((resolve) => {
    let seen = 0;
    let unlisten = null;
    shell
      .listen('ticks-done', () => {
        seen += 1;
        if (seen === count) {
          unlisten();
          resolve();
        }
      })
      .then((stop) => {
        unlisten = stop;
      });
  });
}

async function checkEvents(r) {
  const ticks = [];
  const unlisten = await shell.listen('tick', (message) => ticks.push(message));
  r.unlistenIsFunction = typeof unlisten === 'function';

  let done = sequenceDone(3);
  await sleep(50);
  await shell.invoke('emit_sequence', { senders: 3, count: 300 });
  await done;
  const next = [0, 0, 0];
  let inOrder = true;
  for (const message of ticks) {
    if (message.event !== 'tick' || message.payload.n !== next[message.payload.sender]) inOrder = false;
    next[message.payload.sender] += 1;
  }
  r.events = { received: ticks.length, inOrder, perSender: next };

  // Once unsubscribed, the handler hears nothing more.
  unlisten();
  done = sequenceDone(1);
  await sleep(50);
  await shell.invoke('emit_sequence', { senders: 1, count: 20 });
  await done;
  r.afterUnsubscribe = ticks.length;
}

async function checkLinks(r) {
  click(link('https://example.invalid/new-window', '_blank'));
  click(link('https://example.invalid/with-ctrl'), { ctrlKey: true });
  click(link('mailto:team@example.invalid', '_blank'));
  click(link('https://example.invalid/with-alt', '_blank'), { altKey: true });
  click(link('ftp://example.invalid/file', '_blank'));
  click(link('https://example.invalid/same-window'));
  r.popup = window.open('https://example.invalid/popup');
  r.popup = r.popup === null ? null : 'a window';
  await sleep(1000);
  r.opened = await shell.invoke('opened_links');
  r.location = location.href;
}

// The page's security policy: a fetch from another origin and a remote script are refused, its own files
// still load.
async function checkPolicy(r) {
  const violations = [];
  document.addEventListener('securitypolicyviolation', (event) => violations.push(event.effectiveDirective));
  const remote = await settle(fetch('http://127.0.0.1:9/remote.json').then(() => 'fetched'));
  r.remoteFetch = 'error' in remote ? 'refused' : remote.ok;
  r.ownFetch = (await fetch('/assets/test.css')).status;
  r.remoteScript = await new Promise((resolve) => {
    const script = document.createElement('script');
    script.src = 'http://127.0.0.1:9/remote.js';
    script.onload = () => resolve('loaded');
    script.onerror = () => resolve('refused');
    document.head.append(script);
  });
  await sleep(200);
  r.violations = [...new Set(violations)].sort();
}

// Identifies this load of the page: a reload gets another.
const loadStamp = `${Date.now()}-${Math.random()}`;

async function run() {
  const r = { bridgeAtStart: window.bridgeAtStart };
  r.shape = {
    top: Object.keys(shell),
    window: Object.keys(shell.window),
    app: Object.keys(shell.app),
    frozen: Object.isFrozen(shell) && Object.isFrozen(shell.window) && Object.isFrozen(shell.app),
  };
  r.version = await shell.app.getVersion();

  // Several commands at once, the first one slowest: each gets its own answer, in the order they finish.
  const finished = [];
  const calls = [0, 1, 2, 3, 4].map((i) =>
    shell.invoke('echo', { value: { i }, delay_ms: (5 - i) * 200 }).then((value) => {
      finished.push(value.i);
      return value.i;
    }),
  );
  r.echoes = await Promise.all(calls);
  r.finished = finished;

  r.rejections = {
    unknown: await settle(shell.invoke('no_such_command', {})),
    launcherError: await settle(shell.invoke('fail', {})),
    missingArgument: await settle(shell.invoke('needs_flag', {})),
    wrongType: await settle(shell.invoke('needs_flag', { flag: 'yes' })),
    notAnObject: await settle(shell.invoke('needs_flag', 5)),
  };
  r.flag = await shell.invoke('needs_flag', { flag: true });
  r.launcherCommand = await settle(shell.invoke('game_is_running'));

  await checkEvents(r);
  await checkLinks(r);
  await checkPolicy(r);
  r.loadStamp = loadStamp;

  r.window = {
    startDragging: await settle(shell.window.startDragging()),
    focusSubscription: typeof (await shell.window.onFocusChanged(() => {})),
  };
  document.getElementById('status').textContent = 'reported';
  await shell.invoke('report', { value: r });
}

shell.window.onFocusChanged((focused) => shell.invoke('note', { value: { focus: focused } }));
shell.listen('test-close', () => shell.window.close());
shell.listen('test-ping', () =>
  shell.invoke('note', {
    value: {
      ping: {
        loadStamp,
        status: document.getElementById('status').textContent,
        pasted: document.getElementById('paste-into').value,
      },
    },
  }),
);
run().catch((error) =>
  shell.invoke('report', { value: { failed: String(error && error.stack ? error.stack : error) } }),
);
