// Brings the children of `current` to look as those of `fresh` do, changing only what differs:
// an unchanged text or element stays the same node, so that a selection in it, the focus and the
// scroll survive a view's redraw. Listeners on kept elements stay as they were: a view that
// redraws this way listens on its container and reads the target's data attributes.
//
// Children that carry a `data-key` (the rows of a table) are matched by it, not by their place: a
// row that comes or goes before another leaves that one, and a selection in it, as it was, where
// matching by place wrote the next row's text into it.
export function morphChildren(current, fresh) {
  const wanted = [...fresh.childNodes];
  if (wanted.some((node) => keyOf(node) !== null)) {
    morphKeyed(current, wanted);
    return;
  }
  const present = [...current.childNodes];
  wanted.forEach((node, index) => {
    const here = present[index];
    if (!here) current.append(node);
    else if (!sameKind(here, node)) here.replaceWith(node);
    else if (node.nodeType === Node.ELEMENT_NODE) morphElement(here, node);
    else if (here.nodeValue !== node.nodeValue) here.nodeValue = node.nodeValue;
  });
  for (const extra of present.slice(wanted.length)) extra.remove();
}

function morphElement(current, fresh) {
  for (const { name } of [...current.attributes]) {
    if (!fresh.hasAttribute(name)) current.removeAttribute(name);
  }
  for (const { name, value } of [...fresh.attributes]) {
    if (current.getAttribute(name) !== value) current.setAttribute(name, value);
  }
  morphChildren(current, fresh);
}

function sameKind(a, b) {
  return a.nodeType === b.nodeType && a.nodeName === b.nodeName && a.namespaceURI === b.namespaceURI;
}

function keyOf(node) {
  return node.nodeType === Node.ELEMENT_NODE ? node.getAttribute('data-key') : null;
}

// What no wanted child takes goes first, and new children are put in around the kept ones, so
// that a kept child moves only where the order of the kept ones changed.
function morphKeyed(current, wanted) {
  const byKey = new Map();
  for (const node of current.childNodes) {
    const key = keyOf(node);
    if (key !== null && !byKey.has(key)) byKey.set(key, node);
  }
  const matches = wanted.map((node) => {
    const here = byKey.get(keyOf(node));
    if (!here || !sameKind(here, node)) return null;
    byKey.delete(keyOf(node));
    return here;
  });
  const kept = new Set(matches.filter(Boolean));
  for (const node of [...current.childNodes]) {
    if (!kept.has(node)) node.remove();
  }
  let cursor = current.firstChild;
  wanted.forEach((node, index) => {
    const here = matches[index];
    if (!here) {
      current.insertBefore(node, cursor);
      return;
    }
    if (here === cursor) cursor = cursor.nextSibling;
    else current.insertBefore(here, cursor);
    morphElement(here, node);
  });
}
