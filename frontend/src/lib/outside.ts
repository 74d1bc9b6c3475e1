// Closes a title-bar selector when a press lands anywhere outside it, or on Escape; says which of the two.
export function pressOutside(node: HTMLElement, close: (how: 'press' | 'escape') => void) {
  const onPress = (event: PointerEvent) => {
    if (!node.contains(event.target as Node)) close('press');
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key === 'Escape') close('escape');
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
