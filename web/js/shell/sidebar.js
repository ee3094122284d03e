// The sidebar's sections beside the session list (vault, agents, rooms, devices, ...). Each
// module registers a section once; the workspace builds them after it starts. A section is
// {id, title, order, build(body, shell)}: `build` fills its body and keeps it current itself
// (it is called once). Sections open and close with their heading; closed ones keep their state.
// A section with `open: false` starts closed: `toggled(true)` tells it when it is first opened.

const sections = [];

export function addSection(section) {
  sections.push({ order: 100, ...section });
}

export function buildSections(container, shell, h) {
  sections.sort((a, b) => a.order - b.order);
  for (const section of sections) {
    const body = h('div', { class: 'side-body', id: `side-${section.id}` });
    const open = section.open !== false;
    body.hidden = !open;
    const heading = h('button', { type: 'button', class: 'side-heading', 'aria-expanded': String(open),
                                  'aria-controls': `side-${section.id}` }, section.title);
    const element = h('section', { class: 'side-section', 'data-section': section.id }, heading, body);
    heading.addEventListener('click', () => {
      const opening = body.hidden;
      body.hidden = !opening;
      heading.setAttribute('aria-expanded', String(opening));
      section.toggled?.(opening);
    });
    container.append(element);
    section.build(body, shell);
  }
}

// A section whose one button opens a view in a tile (its `data-act` is "open-" and the id).
export function addViewSection({ id, title, order, type, label }) {
  addSection({
    id, title, order,
    build(body, shell) {
      body.append(shell.h('button', { type: 'button', 'data-act': `open-${id}`, onclick: () => shell.openView(type) }, label));
    },
  });
}
