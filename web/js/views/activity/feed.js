// What an agent did, as the activity panel lists it: the transcript's events folded into rows,
// oldest first. A tool call is one row from its start to its end; an end whose start came
// before the rows begin gets a row of its own. Pure: no DOM, no requests.

const KEPT = 500;

export class Feed {
  constructor() {
    this.rows = [];
    this.calls = new Map(); // tool-call id -> its row
  }

  add(events) {
    for (const event of Array.isArray(events) ? events : []) this.addOne(event);
    if (this.rows.length > KEPT) {
      for (const row of this.rows.splice(0, this.rows.length - KEPT)) {
        if (row.kind === 'tool') this.calls.delete(row.id);
      }
    }
  }

  addOne(event) {
    if (!event || typeof event !== 'object') return;
    const at = typeof event.at === 'string' ? event.at : null;
    if (event.kind === 'input') {
      this.rows.push({ kind: 'input', at });
    } else if (event.kind === 'compact') {
      this.rows.push({ kind: 'compact', at, before: count(event.before), after: count(event.after),
                       durationMs: count(event.durationMs) });
    } else if (event.kind === 'tool' && event.phase === 'start') {
      const row = { kind: 'tool', at, id: event.id, tool: event.tool || 'tool', category: event.category || 'other',
                    state: 'running' };
      this.calls.set(event.id, row);
      this.rows.push(row);
    } else if (event.kind === 'tool' && event.phase === 'end') {
      const state = event.error === true ? 'failed' : 'done';
      const row = this.calls.get(event.id);
      if (row) {
        row.state = state;
        row.ended = at;
      } else {
        this.rows.push({ kind: 'tool', at, id: event.id, tool: null, category: null, state, ended: at });
      }
    }
  }
}

function count(value) {
  return Number.isInteger(value) && value >= 0 ? value : null;
}

const number = (value) => (value === null ? '?' : value.toLocaleString('en-US'));

// The row's words: {title, detail, state}.
export function describe(row) {
  if (row.kind === 'input') return { title: 'You gave input', detail: '', state: 'input' };
  if (row.kind === 'compact') {
    const took = row.durationMs === null ? '' : ` in ${(row.durationMs / 1000).toFixed(1)} s`;
    return { title: 'Context compacted',
             detail: `${number(row.before)} → ${number(row.after)} tokens${took}`, state: 'compact' };
  }
  const outcome = row.state === 'running' ? 'running…' : row.state === 'failed' ? 'failed' : 'done';
  return { title: row.tool || 'Tool call', detail: row.tool ? `${row.category} · ${outcome}` : outcome,
           state: row.state };
}

// The time of day of a transcript timestamp, or its text when it is not one.
export function timeOf(at) {
  if (!at) return '';
  const date = new Date(at);
  return Number.isNaN(date.getTime()) ? at : date.toLocaleTimeString('en-GB');
}
