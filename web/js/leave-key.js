// The key that takes the keyboard out of a terminal (Ctrl+Shift+E): to the tab bar, then the
// sidebar, then back to the terminal. A terminal program reads Ctrl+Shift letters as plain Ctrl
// letters, and the application's own commands use other letters.
import { isLetter } from './paste-key.js';

export function isLeaveKey(event) {
  return event.ctrlKey && event.shiftKey && !event.altKey && !event.metaKey && isLetter(event, 'e');
}
