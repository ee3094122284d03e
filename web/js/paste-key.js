// The paste key (Ctrl+Shift+V) in the desktop application's windows. The application lets the
// key come to the page like any other, behind the keys typed before it, and pastes into the
// focused element when the page asks while it handles the key, before any key typed after it:
// the pasted text lands where it was pasted. In other browsers the key stays the browser's own.
export function isPasteKey(event) {
  return event.ctrlKey && event.shiftKey && !event.altKey && !event.metaKey && isLetter(event, 'v');
}

// The key is that letter: by its value, or, where the layout gives no Latin letter, by the
// physical key that gives it in a Latin layout, as the application takes its Edit keys.
export function isLetter(event, letter) {
  const key = event.key.toLowerCase();
  if (key === letter) return true;
  return !/^[\x20-\x7e]$/.test(key) && event.code === `Key${letter.toUpperCase()}`;
}

// While the page holds its keys for a terminal that is not ready yet, the paste that the key
// asks for comes as a paste event, which the held keys keep in its place.
export function askForPasteOnKey() {
  const handler = window.webkit?.messageHandlers?.qelPaste;
  if (!handler) return;
  window.addEventListener('keydown', (event) => {
    if (event.isComposing || !isPasteKey(event)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    handler.postMessage({});
  }, true);
}
