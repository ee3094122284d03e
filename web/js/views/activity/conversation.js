// The conversation with a session's agent, in the activity panel: the person's messages and the
// agent's answers as plain text, the newest page first; scrolling back to the top reads the page
// before it.
import * as agents from '../../data/agents.js';
import { timeOf } from './feed.js';

export class Conversation {
  constructor(shell) {
    this.shell = shell;
    const { h } = shell;
    this.session = null;
    this.generation = 0;
    this.notice = h('div', { class: 'activity-notice', role: 'status' });
    this.list = h('ol', { class: 'conversation' });
    this.element = h('div', { class: 'conversation-box' },
      h('div', { class: 'conversation-bar' },
        h('button', { type: 'button', 'data-act': 'conversation-newest', onclick: () => this.load() }, 'Newest')),
      this.notice, this.list);
    this.element.hidden = true;
    this.list.addEventListener('scroll', () => {
      if (this.list.scrollTop < 40) this.older();
    });
  }

  // Shows the session's conversation when `visible` (read once it shows), else hides it.
  show(session, visible, mind = null) {
    this.mind = mind;
    this.element.hidden = !visible || !session;
    if (session !== this.session) {
      this.session = session;
      this.loaded = false;
      this.generation += 1;
      this.list.replaceChildren();
    }
    if (visible && session && !this.loaded) this.load();
  }

  async load() {
    const generation = ++this.generation;
    this.loaded = true;
    this.messages = [];
    this.before = null;
    this.hasMore = false;
    this.notice.textContent = 'Reading the conversation…';
    const page = await this.page(generation, null);
    if (!page) return;
    this.messages = page.messages;
    this.render();
    this.list.scrollTop = this.list.scrollHeight;
    // A page too small to scroll leaves nothing to scroll back with: read on until it can.
    while (this.hasMore && this.list.scrollHeight <= this.list.clientHeight && generation === this.generation) {
      if (!(await this.older())) break;
    }
  }

  async older() {
    if (!this.hasMore || this.reading) return false;
    const generation = this.generation;
    this.reading = true;
    const page = await this.page(generation, this.before);
    this.reading = false;
    if (!page) return false;
    const height = this.list.scrollHeight;
    this.messages = [...page.messages, ...this.messages];
    this.render();
    this.list.scrollTop += this.list.scrollHeight - height;
    return true;
  }

  // One page; null when it failed (the failure is shown) or another session came meanwhile.
  async page(generation, before) {
    const result = await agents.conversation(this.shell.api, this.session, before);
    if (generation !== this.generation) return null;
    if (!result.ok) {
      this.notice.textContent = `Conversation not read: ${result.message}`;
      this.notice.classList.add('error');
      this.hasMore = false;
      return null;
    }
    this.notice.classList.remove('error');
    this.notice.textContent = '';
    this.before = result.value.before;
    this.hasMore = result.value.hasMore === true;
    return { messages: Array.isArray(result.value.messages) ? result.value.messages : [] };
  }

  render() {
    const { h } = this.shell;
    const rows = this.messages.map((message) => h('li', { class: `said ${message.role}`, 'data-role': message.role },
      h('div', { class: 'said-head' },
        h('span', { class: 'said-who' }, message.role === 'user' ? 'You' : this.mind || 'Agent'),
        h('span', { class: 'activity-time' }, timeOf(message.time))),
      h('div', { class: 'said-text' }, message.text),
      message.truncated ? h('div', { class: 'said-cut' }, 'Cut at 20,000 characters') : ''));
    if (this.hasMore) rows.unshift(h('li', { class: 'said-more' }, 'Scroll up for earlier messages'));
    else if (rows.length === 0) rows.push(h('li', { class: 'activity-empty' }, 'No messages yet.'));
    this.list.replaceChildren(...rows);
  }
}
