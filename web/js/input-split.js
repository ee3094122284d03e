// The keeper takes at most 16,384 bytes in one input; longer typing (a paste) goes as several
// numbered inputs, in order.
export const INPUT_LIMIT = 16384;

export function splitInput(bytes, limit = INPUT_LIMIT) {
  const pieces = [];
  for (let at = 0; at < bytes.length; at += limit) pieces.push(bytes.subarray(at, at + limit));
  return pieces;
}
