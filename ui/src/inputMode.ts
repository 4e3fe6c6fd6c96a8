// Whether the person last used the keyboard or a pointer. WebKit rings an
// element the script focuses even right after a click; the views ask this
// before they move the focus themselves.
let keyboard = false;

if (typeof window !== "undefined") {
  window.addEventListener("keydown", () => (keyboard = true), { capture: true });
  window.addEventListener("pointerdown", () => (keyboard = false), { capture: true });
}

export function lastInputWasKeyboard(): boolean {
  return keyboard;
}
