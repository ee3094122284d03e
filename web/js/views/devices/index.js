// The owner's other machines in the workspace: paired devices and external terminal hosts.
import './devices-section.js';
import './hosts-section.js';
