// Every view module of the page, each registering its sidebar section and tile kinds. One line
// a module.
import './vault/vault.js';
import './resources/resources.js';
import './speech/speech.js';
import './tests/tests.js';
import './host/code.js';
import './host/iterm.js';
