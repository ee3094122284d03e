// Buttons that view modules add to the head of a tile (speech's microphone, say). A provider is
// called with {tile, terminal, shell} each time the head is drawn and returns the buttons to
// add, each [act, tip, glyph, run]; `shell.renderTiles()` draws the heads again after a change.

const providers = [];

export function addTileActions(provider) {
  providers.push(provider);
}

export function tileActions(context) {
  return providers.flatMap((provider) => provider(context) || []);
}
