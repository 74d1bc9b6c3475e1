// Keeps the keyboard focus on the screen. When the focused control goes away or is disabled (a panel closes, a
// state's button is replaced), the browser drops the focus to the page's body and a keyboard player would have
// to start again from the top; the focus moves to a fallback control instead.
export function keepFocus(root: HTMLElement, fallback: () => HTMLElement | null | undefined): () => void {
  let last: HTMLElement | null = null;
  const gone = (e: HTMLElement) => !e.isConnected || (e as HTMLButtonElement).disabled === true;
  const onBody = () => document.activeElement === null || document.activeElement === document.body;
  const rescue = () => {
    last = null;
    fallback()?.focus();
  };

  const onFocusIn = (event: FocusEvent) => {
    last = event.target as HTMLElement;
  };
  // Seen once the event has run its course: a control that went away is replaced; focus the player moved off a
  // control that is still there (a press on the background) is theirs to keep.
  const onFocusOut = (event: FocusEvent) => {
    const target = event.target as HTMLElement;
    if (event.relatedTarget !== null) return;
    setTimeout(() => {
      if (last !== target || !onBody()) return;
      if (gone(target)) rescue();
      else last = null;
    }, 0);
  };
  const observer = new MutationObserver(() => {
    if (last && onBody() && gone(last)) rescue();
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
