// Every view module of the page, each registering its sidebar section and tile kinds. One line
// a module.
import './activity/activity.js';
import './presence/presence.js';
import './rooms/rooms.js';
import './devices/index.js';
