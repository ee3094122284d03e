// Speech into a session against the real service and keepers, with a stand-in for the speech
// engine and Chromium's fake microphone playing a tone: the recording reaches the engine as a
// canonical 16 kHz mono WAV in the language chosen; a failed transcription keeps it, and a click
// sends it again; its text is typed into the session once.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, readFileSync, existsSync, rmSync, mkdtempSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serviceGroup, waitForLine, takeRefusals, openWorkspace } from '../browser/harness.js';

const folder = mkdtempSync(join(tmpdir(), 'qel-speech-'));
const tone = join(folder, 'tone.wav');
const group = serviceGroup(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
                            `--use-file-for-fake-audio-capture=${tone}`]);

after(async () => {
  await group.stop();
  rmSync(folder, { recursive: true, force: true });
});

// Two seconds of a 440 Hz tone at 44.1 kHz, as the fake microphone plays it.
function toneFile(path) {
  const rate = 44100;
  const samples = rate * 2;
  const bytes = Buffer.alloc(44 + samples * 2);
  bytes.write('RIFF', 0);
  bytes.writeUInt32LE(36 + samples * 2, 4);
  bytes.write('WAVEfmt ', 8);
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(1, 22);
  bytes.writeUInt32LE(rate, 24);
  bytes.writeUInt32LE(rate * 2, 28);
  bytes.writeUInt16LE(2, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write('data', 36);
  bytes.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) bytes.writeInt16LE(Math.round(Math.sin(2 * Math.PI * 440 * i / rate) * 12000), 44 + i * 2);
  writeFileSync(path, bytes);
}

// The engine keeps what it was given, and writes the transcript unless told to fail.
function fakeEngine() {
  const engine = join(folder, 'whisper-cli');
  writeFileSync(engine, `#!/bin/sh
d='${folder}'
printf '%s\\n' "$@" > "$d/argv"
of=; f=; prev=
for a in "$@"; do [ "$prev" = -of ] && of=$a; [ "$prev" = -f ] && f=$a; prev=$a; done
cp "$f" "$d/got.wav"
echo run >> "$d/runs"
[ -f "$d/fail" ] && exit 1
printf 'echo spoken-words-42\\n' > "$of.txt"
`);
  chmodSync(engine, 0o755);
  writeFileSync(join(folder, 'model.bin'), '');
  return engine;
}

test('a recording is transcribed and typed into its session once, after one failed try kept it', async () => {
  const engine = fakeEngine();
  toneFile(tone);
  const service = await group.start({ env: { QEL_WHISPER_BIN: engine, QEL_SPEECH_MODEL: join(folder, 'model.bin'),
                                        QEL_SPEECH_VAD_MODEL: join(folder, 'no-vad.bin') } });
  await group.browser.context.grantPermissions(['microphone'], { origin: service.origin });
  const page = await group.browser.context.newPage();
  // The microphone's streams, to see them end.
  await page.addInitScript(() => {
    if (!navigator.mediaDevices) return;
    const open = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    window.qelTestStreams = [];
    navigator.mediaDevices.getUserMedia = async (constraints) => {
      const stream = await open(constraints);
      window.qelTestStreams.push(stream);
      return stream;
    };
  });
  await openWorkspace(page, service.url);
  await page.waitForSelector('[data-section="speech"]:not([hidden])');
  await page.selectOption('select[name="speech-language"]', 'hi');
  await page.click('#new-session');
  await page.waitForSelector('.tile.focused .xterm-rows');
  await waitForLine(page, (line) => /[$#] ?$/.test(line.trimEnd()));

  writeFileSync(join(folder, 'fail'), '');
  await page.click('.tile.focused [data-act="speech"]');
  // A second of sound, as the stop button counts it.
  await page.waitForSelector('.tile.focused [data-act="speech-stop"]:has-text("0:01")');
  await page.click('.tile.focused [data-act="speech-stop"]');
  await page.waitForSelector('.tile.focused .notice:has-text("Speech: The local speech engine failed. Recording kept; retry.")');
  takeRefusals(group.browser.problems, '/api/speech', 500);
  const first = readFileSync(join(folder, 'got.wav'));

  rmSync(join(folder, 'fail'));
  await page.click('.tile.focused [data-act="speech-resend"]');
  await waitForLine(page, (line) => line.includes('echo spoken-words-42'));
  await page.waitForSelector('.tile.focused [data-act="speech"]');
  assert.equal(await page.locator('.tile.focused [data-act="speech-resend"]').count(), 0);
  // The same recording went again, and its text was typed once, as the person's input.
  assert.ok(readFileSync(join(folder, 'got.wav')).equals(first));
  assert.equal(readFileSync(join(folder, 'runs'), 'utf8'), 'run\nrun\n');
  const typed = (await waitForLine(page, (line) => line.includes('spoken-words-42'))).join('\n');
  assert.equal(typed.split('spoken-words-42').length - 1, 1, typed);
  await page.click('.tile.focused .xterm');
  await page.keyboard.press('Enter');
  await waitForLine(page, (line) => line.trim() === 'spoken-words-42');

  const argv = readFileSync(join(folder, 'argv'), 'utf8').split('\n');
  assert.equal(argv[argv.indexOf('-l') + 1], 'hi');
  // A canonical WAV: the 44-byte header, one channel of 16-bit samples at 16 kHz, about the
  // second or more that was recorded, not silent.
  const header = { riff: first.toString('latin1', 0, 4), size: first.readUInt32LE(4), wave: first.toString('latin1', 8, 16),
                   fmt: first.readUInt32LE(16), pcm: first.readUInt16LE(20), channels: first.readUInt16LE(22),
                   rate: first.readUInt32LE(24), byteRate: first.readUInt32LE(28), align: first.readUInt16LE(32),
                   bits: first.readUInt16LE(34), data: first.toString('latin1', 36, 40), dataSize: first.readUInt32LE(40) };
  assert.deepEqual(header, { riff: 'RIFF', size: first.length - 8, wave: 'WAVEfmt ', fmt: 16, pcm: 1, channels: 1, rate: 16000,
                             byteRate: 32000, align: 2, bits: 16, data: 'data', dataSize: first.length - 44 });
  assert.ok(first.length - 44 >= 16000 * 2 * 0.9, `only ${first.length - 44} bytes of samples`);
  let loud = 0;
  for (let offset = 44; offset < first.length; offset += 2) loud = Math.max(loud, Math.abs(first.readInt16LE(offset)));
  assert.ok(loud > 1000, `the loudest sample is ${loud}`);
  assert.ok(!existsSync(join(folder, 'fail')));

  // A tile closed while it records ends the recording and closes the microphone; nothing is sent.
  await page.click('.tile.focused [data-act="speech"]');
  await page.waitForSelector('.tile.focused [data-act="speech-stop"]');
  await page.click('.tile.focused [data-act="close"]');
  await page.waitForFunction(() => window.qelTestStreams.length === 2 &&
    window.qelTestStreams.every((stream) => stream.getTracks().every((track) => track.readyState === 'ended')));
  await page.waitForSelector('#status-text:has-text("Speech: the recording stopped as its tile closed")');
  assert.equal(readFileSync(join(folder, 'runs'), 'utf8'), 'run\nrun\n');
  await page.close();
  assert.deepEqual(group.browser.problems, []);
});
