// Closes a title-bar selector when a press lands anywhere outside it, or on Escape.
export function pressOutside(node: HTMLElement, close: () => void) {
  const onPress = (event: PointerEvent) => {
    if (!node.contains(event.target as Node)) close();
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key === 'Escape') close();
  };
  window.addEventListener('pointerdown', onPress, true);
  window.addEventListener('keydown', onKey);
  return {
    destroy() {
      window.removeEventListener('pointerdown', onPress, true);
      window.removeEventListener('keydown', onKey);
    },
  };
}
