// A pop-out window takes the name of its tile as soon as its page starts, before its modules
// have loaded: the application reads window.name once the page has loaded, and a close of the
// window with its close button tells the workspace that name, which brings the tile back.
(() => {
  try {
    const broker = window.opener && window.opener.qelPopoutBroker;
    const name = broker && broker.nameFor(window, window.name);
    if (typeof name === 'string') window.name = name.slice(0, 160);
  } catch {
    // not opened by a workspace: the page says so once its module runs
  }
})();
