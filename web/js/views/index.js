// Every view module of the page, each registering its sidebar section and tile kinds. One line
// a module.
import './activity/activity.js';
import './presence/presence.js';
import './rooms/rooms.js';
import './devices/index.js';
import './vault/vault.js';
import './resources/resources.js';
import './speech/speech.js';
import './tests/tests.js';
import './host/code.js';
import './host/iterm.js';
