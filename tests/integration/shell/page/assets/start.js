// A classic script, run before the page's module: the bridge must already be there.
window.bridgeAtStart = typeof window.__VAELORA__;
