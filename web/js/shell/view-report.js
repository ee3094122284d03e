// Tells programs outside the service what the person sees (a view snapshot posted whenever it
// changes), and carries out the view actions they leave for the page, collected every few
// seconds while the page is visible. A hidden page posts nothing (the snapshot is the visible
// page's, whichever posted last), and posts again as it is shown.
import { postSnapshot, collectActions, parseAction, SNAPSHOT_SCHEMA } from '../data/interface.js';

const SETTLE_MS = 250;
const ACTIONS_EVERY_MS = 3000;

export class ViewReport {
  // `describe()` gives what is shown now; `act(action)` carries out a parsed action; `status`
  // shows a text in the status line.
  constructor(api, { describe, act, status }) {
    this.api = api;
    this.describe = describe;
    this.act = act;
    this.status = status;
    this.posted = null;
    this.shownRefusal = null;
  }

  start() {
    this.changed();
    setInterval(() => this.collect(), ACTIONS_EVERY_MS);
    document.addEventListener('visibilitychange', () => {
      // Another page may have posted while this one was hidden.
      this.posted = null;
      this.changed();
      this.collect();
    });
  }

  // What is shown may have changed: the snapshot goes once it has settled, if it differs.
  changed() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.post(), SETTLE_MS);
  }

  async post() {
    if (document.visibilityState !== 'visible') return;
    if (this.posting) {
      this.again = true;
      return;
    }
    const view = this.describe();
    const key = JSON.stringify(view);
    if (key === this.posted) return;
    this.posting = true;
    const result = await postSnapshot(this.api, { schema: SNAPSHOT_SCHEMA, at: new Date().toISOString(), ...view });
    this.posting = false;
    // A snapshot that was refused is not sent again on its own; the next change sends anew.
    if (result.ok) this.posted = key;
    else this.refused(`View snapshot not saved: ${result.message}`);
    if (this.again) {
      this.again = false;
      this.post();
    }
  }

  async collect() {
    if (document.visibilityState !== 'visible' || this.collecting) return;
    this.collecting = true;
    const result = await collectActions(this.api);
    if (!result.ok) {
      this.collecting = false;
      this.refused(`View actions not collected: ${result.message}`);
      return;
    }
    this.shownRefusal = null;
    for (const text of Array.isArray(result.value.actions) ? result.value.actions : []) {
      const action = parseAction(text);
      if (action) await this.act(action);
      else this.status(`View action not understood: ${text}`, true);
    }
    this.collecting = false;
  }

  // Each refusal shows once, until something else is shown or the collection works again.
  refused(text) {
    if (text === this.shownRefusal) return;
    this.shownRefusal = text;
    this.status(text, true);
  }
}
