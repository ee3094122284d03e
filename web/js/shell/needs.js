// What a sidebar section needs that this machine does not have yet: one quiet line naming the
// file to write or the program to install, and the README's section that tells how.

const README = 'README, “Rooms, speech and other machines”';

const NEEDS = {
  devices: `Pair one in devices.json in the state directory (${README}).`,
  hosts: `Add one in external-hosts.json in the state directory (${README}).`,
  rooms: `Rooms need Brannic's client bn and the owner's seat, a "handle" in ~/.brannic-morlan/config.json (${README}).`,
  speech: `Install whisper-cli and its large-v3 model to speak into sessions (${README}).`,
};

export function needsLine(h, what) {
  return h('div', { class: 'side-hint', 'data-needs': what }, NEEDS[what]);
}
