// Saving the interface state to the service, one save at a time.

export class InterfaceState {
  // One save of the interface state at a time, then the newest state if it changed meanwhile:
  // saves sent side by side can be stored in another order, an older state over a newer one.
  saveUiState() {
    this.uiStateChanged = true;
    if (!this.savingUiState) this.savingUiState = this.sendUiState();
    return this.savingUiState;
  }

  async sendUiState() {
    try {
      while (this.uiStateChanged) {
        this.uiStateChanged = false;
        const result = await this.api.saveUiState(this.uiState);
        if (!result.ok) this.status(`Interface state not saved: ${result.message}`, true);
      }
    } finally {
      this.savingUiState = null;
    }
  }
}
