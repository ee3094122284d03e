import { test } from 'node:test';
import assert from 'node:assert/strict';
import { wavFile, resample } from '../../js/data/speech.js';

test('a recording is a canonical 16 kHz mono 16-bit WAV', () => {
  const wav = wavFile(Float32Array.from([0, 1, -1, 2, 0.5]));
  const view = new DataView(wav.buffer);
  const text = (offset) => String.fromCharCode(...wav.slice(offset, offset + 4));
  assert.equal(wav.length, 44 + 10);
  assert.deepEqual([text(0), text(8), text(12), text(36)], ['RIFF', 'WAVE', 'fmt ', 'data']);
  assert.deepEqual([view.getUint32(4, true), view.getUint32(16, true), view.getUint16(20, true), view.getUint16(22, true),
                    view.getUint32(24, true), view.getUint32(28, true), view.getUint16(32, true), view.getUint16(34, true),
                    view.getUint32(40, true)], [46, 16, 1, 1, 16000, 32000, 2, 16, 10]);
  assert.deepEqual([1, 2, 3, 4, 5].map((index) => view.getInt16(42 + index * 2, true)), [0, 32767, -32768, 32767, 16384]);
  assert.equal(wavFile(new Float32Array(0)).length, 44);
  // 48 kHz to 16 kHz: a third as many samples, each the average of its three.
  assert.deepEqual([...resample(Float32Array.from([0, 0.3, 0.6, 1, 1, 1, 0.5]), 48000, 16000)].map((v) => +v.toFixed(2)), [0.3, 1]);
});
