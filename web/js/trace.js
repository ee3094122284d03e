// Moments on the way of a keystroke to the screen, for measuring it in a browser: nothing is
// recorded unless the page has set `window.qelTrace` to an array.
export function mark(step) {
  const trace = globalThis.qelTrace;
  if (Array.isArray(trace)) trace.push({ step, at: performance.now() });
}
