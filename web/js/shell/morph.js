// Brings the children of `current` to look as those of `fresh` do, changing only what differs:
// an unchanged text or element stays the same node, so that a selection in it, the focus and the
// scroll survive a view's redraw. Listeners on kept elements stay as they were: a view that
// redraws this way listens on its container and reads the target's data attributes.
export function morphChildren(current, fresh) {
  const wanted = [...fresh.childNodes];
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
