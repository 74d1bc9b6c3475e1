// The launcher's stand-in page: a title bar that moves, minimises and closes the window, and the version.
const shell = window.__VAELORA__;

document.getElementById('minimize').addEventListener('click', () => {
  shell.window.minimize().catch((error) => console.error('minimize failed', error));
});
document.getElementById('close').addEventListener('click', () => {
  shell.window.close().catch((error) => console.error('close failed', error));
});
shell.app.getVersion().then(
  (version) => {
    document.getElementById('version').textContent = `v${version}`;
  },
  () => {},
);
