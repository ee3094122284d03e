// Files that the stores set aside, named to the person once.
import * as stored from '../layout-document.js';
import { h } from '../tile-view.js';

// The shared view's record of the set-aside files it has shown.
const NOTICED_KEY = 'qel.workspace.noticed';

const $ = (id) => document.getElementById(id);

export class SetAside {
  // Files that the stores set aside are named to the person once: the owner's workspace keeps
  // the names shown in its geometry, the shared view in this browser.
  showSetAside(tabsReply, document) {
    const names = stored.setAsideNames(tabsReply, document);
    const seen = new Set(this.shared || !this.document ? readNoticed() : this.noticed);
    const fresh = names.filter((name) => !seen.has(name) && !this.shownAside?.has(name));
    if (!fresh.length) return;
    this.shownAside = new Set([...(this.shownAside || []), ...fresh]);
    const list = $('store-notices');
    for (const name of fresh) {
      const notice = h('div', { class: 'store-notice', role: 'alert' }, h('span', {}, stored.setAsideText(name)));
      notice.append(h('button', { type: 'button', onclick: () => { notice.remove(); list.hidden = !list.children.length; } },
                      'Dismiss'));
      list.append(notice);
    }
    list.hidden = false;
    if (this.shared || !this.document) {
      writeNoticed([...seen, ...fresh]);
    } else {
      this.noticed = [...this.noticed, ...fresh];
      this.change(() => {}, { tabs: false });
    }
  }
}

function readNoticed() {
  try {
    const noticed = JSON.parse(localStorage.getItem(NOTICED_KEY) || '[]');
    return Array.isArray(noticed) ? noticed.filter((name) => typeof name === 'string') : [];
  } catch {
    return [];
  }
}

function writeNoticed(names) {
  localStorage.setItem(NOTICED_KEY, JSON.stringify(names.slice(-16)));
}
