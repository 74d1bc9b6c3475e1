// Whether the player can be looking at the window: it has the keyboard focus (reported by the shell) and is
// neither minimised nor hidden. Decoration stops while it is not.
class WindowActivity {
  focused = $state(true);
  visible = $state(document.visibilityState !== 'hidden');

  constructor() {
    document.addEventListener('visibilitychange', () => {
      this.visible = document.visibilityState !== 'hidden';
    });
  }

  get active(): boolean {
    return this.focused && this.visible;
  }
}

export const windowActivity = new WindowActivity();
