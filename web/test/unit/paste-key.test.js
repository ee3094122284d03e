import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isPasteKey } from '../../js/paste-key.js';

const press = (key, code, modifiers = {}) => ({
  key, code, ctrlKey: true, shiftKey: true, altKey: false, metaKey: false, ...modifiers,
});

test('the paste key is Ctrl+Shift+V by its letter, or by its place under a layout without Latin letters', () => {
  const cases = [
    [press('V', 'KeyV'), true],
    [press('v', 'KeyV'), true],
    // A Russian layout first: the key gives a Cyrillic letter.
    [press('\u041c', 'KeyV'), true],
    [press('\u043c', 'KeyV'), true],
    // A Latin layout that puts V elsewhere (Dvorak): its letter counts, not its place.
    [press('V', 'Period'), true],
    [press('K', 'KeyV'), false],
    [press('\u0441', 'KeyC'), false],
    [press('\u041c', 'KeyV', { shiftKey: false }), false],
    [press('\u041c', 'KeyV', { altKey: true }), false],
  ];
  for (const [event, expected] of cases) assert.equal(isPasteKey(event), expected, JSON.stringify(event));
});
