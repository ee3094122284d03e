// Byte helpers shared by the pages and the tests: standard Base64 with padding, UTF-8 text.

export function base64ToBytes(text) {
  if (typeof text !== 'string' || text.length === 0) return new Uint8Array(0);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function bytesToBase64(bytes) {
  // String.fromCharCode takes its arguments on the stack: go in slices.
  const slice = 0x8000;
  let binary = '';
  for (let i = 0; i < bytes.length; i += slice) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + slice));
  }
  return btoa(binary);
}

const encoder = new TextEncoder();

export function utf8(text) {
  return encoder.encode(text);
}

export function concatBytes(parts) {
  let length = 0;
  for (const part of parts) length += part.length;
  const out = new Uint8Array(length);
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}
