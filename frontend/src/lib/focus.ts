// Keeps the keyboard focus on the screen. When the focused control goes away or is disabled (a panel closes, a
// state's button is replaced), the browser drops the focus to the page's body and a keyboard player would have
// to start again from the top; the focus moves to a fallback control instead.
export function keepFocus(root: HTMLElement, fallback: () => HTMLElement | null | undefined): () => void {
  let last: HTMLElement | null = null;
  const gone = (e: HTMLElement) => !e.isConnected || (e as HTMLButtonElement).disabled === true;

  const onFocusIn = (event: FocusEvent) => {
    last = event.target as HTMLElement;
  };
  // Focus the player moved elsewhere themselves (a press on the background) is theirs to keep.
  const onFocusOut = (event: FocusEvent) => {
    if (event.relatedTarget === null && last && !gone(last)) last = null;
  };
  const observer = new MutationObserver(() => {
    const active = document.activeElement;
    if ((active === null || active === document.body) && last && gone(last)) {
      last = null;
      fallback()?.focus();
    }
  });

  root.addEventListener('focusin', onFocusIn);
  root.addEventListener('focusout', onFocusOut);
  observer.observe(root, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'] });
  return () => {
    root.removeEventListener('focusin', onFocusIn);
    root.removeEventListener('focusout', onFocusOut);
    observer.disconnect();
  };
}
