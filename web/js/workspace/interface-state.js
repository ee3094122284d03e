// Saving the interface state to the service: one save at a time, then again if it changed
// meanwhile (saves sent side by side could be stored out of order); and each save writes only
// what this page changed, over what the service holds at that moment, so that two windows keep
// each other's changes (the activity panel's width, the typing map's ids).
import { readUiState, uiStateChanges, withUiChanges } from '../ui-state.js';

const copy = (state) => ({ ...state, typing: { ...state.typing } });

export class UiStateSaver {
  // `state`: the page's state, which it changes in place; `loaded`: the state as the service
  // held it when the page read it; `view`: this page's id in the typing map.
  constructor(api, state, loaded, view, refused) {
    this.api = api;
    this.state = state;
    this.base = copy(loaded);
    this.view = view;
    this.refused = refused;
    this.changed = false;
    this.saving = null;
  }

  save() {
    this.changed = true;
    if (!this.saving) this.saving = this.send();
    return this.saving;
  }

  async send() {
    try {
      while (this.changed) {
        this.changed = false;
        const mine = copy(this.state);
        const changes = uiStateChanges(this.base, mine);
        if (Object.keys(changes).length === 0) continue;
        const current = await this.api.uiState();
        if (!current.ok) {
          this.refused(`Interface state not saved: ${current.message}`);
          continue;
        }
        const result = await this.api.saveUiState(withUiChanges(readUiState(current.value), changes, this.view));
        if (result.ok) this.base = mine;
        else this.refused(`Interface state not saved: ${result.message}`);
      }
    } finally {
      this.saving = null;
    }
  }
}

export class InterfaceState {
  saveUiState() {
    return this.uiStateSaver.save();
  }
}
