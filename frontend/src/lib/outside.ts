// Closes a title-bar selector when a press lands anywhere outside it.
export function pressOutside(node: HTMLElement, close: () => void) {
  const onPress = (event: PointerEvent) => {
    if (!node.contains(event.target as Node)) close();
  };
  window.addEventListener('pointerdown', onPress, true);
  return {
    destroy: () => window.removeEventListener('pointerdown', onPress, true),
  };
}
