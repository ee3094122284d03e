// Speech into a terminal: a microphone button in the head of each terminal tile, offered when
// the service transcribes. A recording (16 kHz mono, canonical WAV) goes to the service in the
// language chosen in the sidebar, and its text is typed into that tile's session as the
// person's own input, in order with their keys. A recording whose text did not come stays in
// the page and is sent again by a click, never on its own.
import { addSection } from '../../shell/sidebar.js';
import { addTileActions } from '../../shell/tile-actions.js';
import { needsLine } from '../../shell/needs.js';
import { utf8 } from '../../bytes.js';
import { speechReady, transcribe, resample, wavFile, RATE, MAX_SECONDS, LANGUAGES } from '../../data/speech.js';

const speech = {
  offered: false,
  language: 'auto',
  shell: null,
  // session -> {state: 'idle' | 'starting' | 'recording' | 'sending' | 'kept', recorder, wav}
  sessions: new Map(),
};

function entry(session) {
  if (!speech.sessions.has(session)) speech.sessions.set(session, { state: 'idle' });
  return speech.sessions.get(session);
}

function note(session, text) {
  const terminal = speech.shell.terminalOf(session);
  if (terminal) terminal.note(text);
  else speech.shell.status(text, true);
}

class Recorder {
  async start() {
    this.stream = await navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
    this.context = new AudioContext();
    await this.context.audioWorklet.addModule(new URL('./capture-worklet.js', import.meta.url));
    this.blocks = [];
    this.length = 0;
    const source = this.context.createMediaStreamSource(this.stream);
    const node = new AudioWorkletNode(this.context, 'qel-capture');
    node.port.onmessage = (event) => {
      this.blocks.push(event.data);
      this.length += event.data.length;
      if (this.length >= this.context.sampleRate * MAX_SECONDS) this.full?.();
    };
    // A silent path to the output keeps the graph pulling the microphone.
    const silent = this.context.createGain();
    silent.gain.value = 0;
    source.connect(node).connect(silent).connect(this.context.destination);
  }

  // The recording as a WAV file.
  async stop() {
    for (const track of this.stream?.getTracks() || []) track.stop();
    const rate = this.context?.sampleRate || RATE;
    await this.context?.close();
    const samples = new Float32Array(this.length);
    let offset = 0;
    for (const block of this.blocks || []) {
      samples.set(block, offset);
      offset += block.length;
    }
    const mono = resample(samples, rate, RATE);
    return wavFile(mono.subarray(0, RATE * MAX_SECONDS));
  }
}

async function record(session) {
  const state = entry(session);
  const recorder = new Recorder();
  const before = state.state;
  // No button until the microphone is open: a stop before then would leave it open.
  state.state = 'starting';
  speech.shell.renderTiles();
  try {
    await recorder.start();
  } catch (error) {
    state.state = before;
    await recorder.stop().catch(() => {});
    note(session, `Microphone not available: ${error.message || error.name}`);
    speech.shell.renderTiles();
    return;
  }
  state.state = 'recording';
  state.recorder = recorder;
  state.since = Date.now();
  // The head shows how long the recording runs. A recording whose session is no longer shown
  // here (its tile closed) ends, and the microphone with it; the recording is kept.
  state.clock = setInterval(() => {
    if (!speech.shell.terminalOf(session)) finish(session, { send: false });
    else speech.shell.renderTiles();
  }, 1000);
  recorder.full = () => finish(session);
  speech.shell.renderTiles();
}

async function finish(session, { send: sending = true } = {}) {
  const state = entry(session);
  if (state.state !== 'recording') return;
  clearInterval(state.clock);
  state.state = 'sending';
  speech.shell.renderTiles();
  state.wav = await state.recorder.stop();
  state.recorder = null;
  if (sending) {
    send(session);
    return;
  }
  state.state = 'kept';
  speech.shell.status('Speech: the recording stopped as its tile closed; it is kept for the session', false);
  speech.shell.renderTiles();
}

async function send(session) {
  const state = entry(session);
  state.state = 'sending';
  speech.shell.renderTiles();
  note(session, 'Speech: processing…');
  const result = await transcribe(speech.shell.api, state.wav, speech.language);
  if (!result.ok) {
    state.state = 'kept';
    note(session, `Speech: ${result.message}`);
    speech.shell.renderTiles();
    return;
  }
  state.state = 'idle';
  state.wav = null;
  const terminal = speech.shell.terminalOf(session);
  if (!result.text) note(session, 'Speech: nothing was heard');
  else if (!terminal) speech.shell.status('Speech: the session is no longer shown; its text was not typed', true);
  else {
    terminal.forgetNote('Speech: processing…');
    terminal.typed(utf8(result.text));
  }
  speech.shell.renderTiles();
}

addTileActions(({ tile, terminal }) => {
  if (!speech.offered || !tile.session || !terminal || terminal.status.exited) return [];
  const state = entry(tile.session);
  const session = tile.session;
  if (state.state === 'recording') {
    const seconds = Math.floor((Date.now() - state.since) / 1000);
    const shown = `■ ${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
    return [['speech-stop', 'Stop recording and type its text', shown, () => finish(session)]];
  }
  if (state.state === 'sending' || state.state === 'starting') return [];
  const actions = [['speech', 'Speak into this session', '🎙', () => record(session)]];
  if (state.state === 'kept') actions.push(['speech-resend', 'Send the kept recording again', '↻', () => send(session)]);
  return actions;
});

addSection({
  id: 'speech',
  title: 'Speech',
  order: 40,
  build(body, shell) {
    speech.shell = shell;
    const section = body.closest('.side-section');
    if (section) section.hidden = true;
    const choice = shell.h('select', { 'aria-label': 'Spoken language', name: 'speech-language' },
      ...LANGUAGES.map(([value, label]) => shell.h('option', { value }, label)));
    choice.addEventListener('change', () => { speech.language = choice.value; });
    const line = shell.h('div', { class: 'side-line' });
    body.append(choice, line);
    speechReady(shell.api).then((result) => {
      // Offered where the service transcribes; where it is not installed, the section says what
      // it needs; a service that answers otherwise (an older one) shows nothing.
      if (!result.ok) {
        if (result.status !== 503) return;
        choice.hidden = true;
        line.textContent = result.message;
        body.append(needsLine(shell.h, 'speech'));
        if (section) section.hidden = false;
        return;
      }
      speech.offered = true;
      line.textContent = typeof result.value.engine === 'string' ? result.value.engine : '';
      if (section) section.hidden = false;
      shell.renderTiles();
    });
  },
});
