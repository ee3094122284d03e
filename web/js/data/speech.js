// Speech into a session: whether this service transcribes (GET /api/speech), and a recording
// sent as a canonical 16 kHz mono 16-bit WAV (POST /api/speech) for its text. Every failure
// comes back with the service's own text; the recording stays with the caller.

export const RATE = 16000;
export const MAX_SECONDS = 600;
export const LANGUAGES = [['auto', 'Detect language'], ['en', 'English'], ['hi', 'Hindi']];

// {ok, value: {engine, ...}}, or {ok: false, status, message}: 503 where speech is not installed.
export async function speechReady(api) {
  const result = await api.call('GET', '/api/speech');
  return result.ok ? result : { ok: false, status: result.status, message: errorText(result.message) };
}

// {ok, text} or {ok: false, message}.
export async function transcribe(api, wav, language) {
  const result = await api.call('POST', `/api/speech?language=${encodeURIComponent(language)}`, wav, 'audio/wav');
  if (result.ok) return { ok: true, text: typeof result.value.text === 'string' ? result.value.text : '' };
  return { ok: false, status: result.status, message: errorText(result.message) };
}

// The text of a refusal's `error` where it has one.
function errorText(message) {
  try {
    const reply = JSON.parse(message);
    if (typeof reply.error === 'string') return reply.error;
  } catch {
    // a text of the HTTP layer, shown as it is
  }
  return message;
}

// Samples at `from` Hz as samples at `to` Hz: each output sample is the average of the input
// samples its step covers, which also keeps high notes from folding back when the rate goes down.
export function resample(samples, from, to) {
  if (from === to) return Float32Array.from(samples);
  const length = Math.floor(samples.length * to / from);
  const out = new Float32Array(length);
  const step = from / to;
  for (let i = 0; i < length; i++) {
    const start = i * step;
    const end = Math.min(samples.length, start + Math.max(1, step));
    let sum = 0;
    let count = 0;
    for (let position = Math.floor(start); position < end; position++) {
      sum += samples[position];
      count += 1;
    }
    out[i] = count ? sum / count : 0;
  }
  return out;
}

// A complete WAV file: the canonical 44-byte header (PCM, one channel, 16 kHz, 16 bits) and the
// samples as little-endian 16-bit integers.
export function wavFile(samples) {
  const data = samples.length * 2;
  const bytes = new Uint8Array(44 + data);
  const view = new DataView(bytes.buffer);
  const text = (offset, value) => { for (let i = 0; i < 4; i++) bytes[offset + i] = value.charCodeAt(i); };
  text(0, 'RIFF');
  view.setUint32(4, 36 + data, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, RATE, true);
  view.setUint32(28, RATE * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, data, true);
  for (let i = 0; i < samples.length; i++) {
    const value = Math.max(-1, Math.min(1, samples[i]));
    view.setInt16(44 + i * 2, value < 0 ? Math.round(value * 32768) : Math.round(value * 32767), true);
  }
  return bytes;
}
