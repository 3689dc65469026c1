// The front panel's page: draws what the board pushes over the WebSocket and sends what the
// person does. window.panel keeps counters that tests read.
'use strict';

const KEYS = '0123456789ABCDEF';
const SEGMENTS = { a: 0x80, b: 0x40, c: 0x20, dp: 0x10, d: 0x08, e: 0x04, g: 0x02, f: 0x01 };
const $ = (id) => document.getElementById(id);

const panel = (window.panel = {
  connected: false,
  consoleText: '',
  lcdFrames: 0,
  audioFrames: 0,
  audioNonZero: 0,
  state: null,
  errors: [],
  pressesSent: 0,
  back: null,        // the virtual time the board was last taken back to
  savedBytes: 0,     // the size of the last state saved
});

// ---- connection ----
let ws = null;
function send(message) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
}
function connect() {
  ws = new WebSocket(`ws://${location.host}/ws`);
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => {
    panel.connected = true;
    $('link').textContent = 'connected';
    $('link').className = 'link up';
  };
  ws.onclose = () => {
    panel.connected = false;
    $('link').textContent = 'board gone: reconnecting…';
    $('link').className = 'link';
    setTimeout(connect, 1000);
  };
  ws.onmessage = (ev) => {
    if (typeof ev.data === 'string') onText(JSON.parse(ev.data));
    else onBinary(ev.data);
  };
}

// Where the console shown ends (in the board's bytes, one a character), and which run of the
// board it is: a page that connects again is sent the recent console again and shows only what
// it lacks; another run starts afresh.
let run = null, consoleAt = 0;
function onText(m) {
  if (m.t === 'hello') {
    if (run !== null && m.run !== run) {
      term.reset();
      panel.consoleText = '';
      consoleAt = 0;
    }
    run = m.run;
  } else if (m.t === 'con') {
    let data = m.data || '';
    const at = typeof m.at === 'number' ? m.at : consoleAt;
    if (at < consoleAt) data = data.slice(consoleAt - at);
    consoleAt = Math.max(consoleAt, at + (m.data || '').length);
    if (!data) return;
    panel.consoleText += data;
    if (panel.consoleText.length > 1 << 20) panel.consoleText = panel.consoleText.slice(-(1 << 19));
    term.write(data.replace(/\n/g, '\r\n'));
  } else if (m.t === 'state') {
    showState(m);
  } else if (m.t === 'back') {
    panel.back = m.time;
    const note = $('back-note');
    note.textContent = `Back at ${m.time.toFixed(3)} s, paused: what was typed or pressed after ` +
      'it is dropped. Run goes on from here.';
    note.hidden = false;
  } else if (m.t === 'error') {
    panel.errors.push(m.error);
    console.warn('board:', m.error);
  }
}

function onBinary(buf) {
  const head = new Uint8Array(buf, 0, 4);
  if (head[0] === 1) drawLcd(head[1] !== 0, new Uint8Array(buf, 4));
  else if (head[0] === 2) playAudio(new Int16Array(buf.slice(4)));
  else if (head[0] === 3) download(new Uint8Array(buf, 4));
}

// ---- the time line and saved states ----
const timeline = $('timeline');
let dragging = false;
timeline.addEventListener('pointerdown', () => { dragging = true; });
timeline.addEventListener('input', () => {
  dragging = true;
  $('tl-at').textContent = `back to ${Number(timeline.value).toFixed(3)} s`;
});
timeline.addEventListener('change', () => {
  dragging = false;
  const s = panel.state;
  if (s && Number(timeline.value) < s.time) send({ t: 'back', time: Number(timeline.value) });
});
function showTimeline(s) {
  timeline.disabled = !s.history;
  if (!s.history) {
    $('tl-at').textContent = 'no time line in this run';
    return;
  }
  timeline.min = s.history.from;
  timeline.max = s.time;
  if (dragging) return;
  timeline.value = s.time;
  $('tl-at').textContent = `${(s.time - s.history.from).toFixed(1)} s kept`;
}
$('save').onclick = () => send({ t: 'save' });
function download(bytes) {
  panel.savedBytes = bytes.length;
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  a.download = `board-${panel.state ? panel.state.time.toFixed(3) : 0}s.state`;
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

// ---- LCD ----
const lcd = $('lcd');
const lcdCtx = lcd.getContext('2d');
const lcdImage = lcdCtx.createImageData(lcd.width, lcd.height);  // the canvas has the LCD's size
function drawLcd(lit, levels) {
  const px = lcdImage.data;
  for (let i = 0; i < levels.length; ++i) {
    const v = lit ? 255 - 17 * (levels[i] & 15) : 0;
    px[4 * i] = px[4 * i + 1] = px[4 * i + 2] = v;
    px[4 * i + 3] = 255;
  }
  lcdCtx.putImageData(lcdImage, 0, 0);
  panel.lcdFrames++;
  panel.lcdAt = performance.now();
}

// ---- sound: the codec's output, started on the first click as browsers require ----
let audio = null, gain = null, playAt = 0, muted = false, rate = 31250;
function startAudio() {
  if (!audio) {
    audio = new AudioContext();
    gain = audio.createGain();
    gain.connect(audio.destination);
    gain.gain.value = muted ? 0 : 1;
  }
  if (audio.state !== 'running') audio.resume();
}
document.addEventListener('pointerdown', startAudio, { capture: true });
document.addEventListener('keydown', startAudio, { capture: true });
$('mute').onclick = () => {
  muted = !muted;
  if (gain) gain.gain.value = muted ? 0 : 1;
  $('mute').textContent = muted ? 'Sound on' : 'Sound off';
  $('mute').classList.toggle('on', muted);
};
function playAudio(samples) {
  const frames = samples.length >> 1;
  panel.audioFrames += frames;
  for (let i = 0; i < samples.length; ++i) if (samples[i] !== 0) panel.audioNonZero++;
  if (!audio || audio.state !== 'running' || frames === 0) return;
  const buf = audio.createBuffer(2, frames, rate);
  const l = buf.getChannelData(0), r = buf.getChannelData(1);
  for (let i = 0; i < frames; ++i) {
    l[i] = samples[2 * i] / 32768;
    r[i] = samples[2 * i + 1] / 32768;
  }
  const now = audio.currentTime;
  // Behind or far ahead (fast runs): start again just after now.
  if (playAt < now + 0.02 || playAt > now + 0.5) playAt = now + 0.06;
  const src = audio.createBufferSource();
  src.buffer = buf;
  src.connect(gain);
  src.start(playAt);
  playAt += frames / rate;
}

// ---- the console ----
const term = new Terminal({ cols: 80, rows: 24, scrollback: 5000,
  fontSize: window.innerWidth < 600 ? 12 : 14,
  theme: { background: '#000000' } });
term.open($('term'));
// As many columns as the box holds, 80 at most: a narrow screen wraps the lines instead of
// hiding their ends.
function fitTerminal() {
  const box = $('term');
  const cell = term._core.renderer.dimensions.actualCellWidth;
  if (!cell) return;
  const pad = parseFloat(getComputedStyle(box).paddingLeft) * 2;
  const cols = Math.max(20, Math.min(80, Math.floor((box.clientWidth - pad) / cell)));
  if (cols !== term.cols) term.resize(cols, term.rows);
}
fitTerminal();
window.addEventListener('resize', fitTerminal);
// The firmware does not echo what it reads: the page shows what was typed, dimmed, unless the
// echo is switched off. Control bytes show as ^X.
let echo = true;
function echoed(data) {
  let out = '';
  for (const ch of data) {
    const c = ch.charCodeAt(0);
    if (ch === '\r' || ch === '\n') out += '\r\n';
    else if (c < 32) out += '^' + String.fromCharCode(c + 64);
    else if (c === 127) out += '^?';
    else out += ch;
  }
  return out;
}
term.on('data', (data) => {
  send({ t: 'type', text: data });
  if (echo) term.write(`\x1b[2m${echoed(data)}\x1b[22m`);
});
$('echo').onclick = () => {
  echo = !echo;
  $('echo').textContent = echo ? 'Echo off' : 'Echo on';
  $('echo').classList.toggle('on', !echo);
};

// ---- keys and push buttons: press and hold ----
function logPress(label, down) {
  const li = document.createElement('li');
  const t = panel.state ? `${panel.state.time.toFixed(3)} s` : '';
  li.textContent = `${label} ${down ? 'down' : 'up'} ${t}`;
  const list = $('presses');
  list.prepend(li);
  while (list.children.length > 40) list.lastChild.remove();
}
function keyMessage(key, down) {
  if (key === 'left' || key === 'right') return { t: 'button', button: key, down };
  return { t: 'key', key, down };
}
const held = new Set();
function press(key, down, el) {
  if (down === held.has(key)) return;
  if (down) held.add(key); else held.delete(key);
  if (el) el.classList.toggle('down', down);
  if (down) panel.pressesSent++;
  send(keyMessage(key, down));
  logPress(key, down);
}
function holdable(el, key) {
  el.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    el.setPointerCapture(e.pointerId);
    press(key, true, el);
  });
  const up = () => press(key, false, el);
  el.addEventListener('pointerup', up);
  el.addEventListener('pointercancel', up);
  el.addEventListener('lostpointercapture', up);
}
const keyButtons = {};
for (const k of KEYS) {
  const b = document.createElement('button');
  b.textContent = k;
  b.dataset.key = k;
  holdable(b, k);
  keyButtons[k] = b;
  $('keypad').appendChild(b);
}
holdable($('btn-left'), 'left');
holdable($('btn-right'), 'right');
function inTerminal(e) {
  return e.target instanceof Element && e.target.closest('#term');
}
document.addEventListener('keydown', (e) => {
  if (inTerminal(e) || e.ctrlKey || e.altKey || e.metaKey || e.key.length !== 1) return;
  const k = e.key.toUpperCase();
  if (!KEYS.includes(k)) return;
  e.preventDefault();
  if (!e.repeat) press(k, true, keyButtons[k]);
});
document.addEventListener('keyup', (e) => {
  const k = e.key.length === 1 ? e.key.toUpperCase() : '';
  if (KEYS.includes(k) && held.has(k)) press(k, false, keyButtons[k]);
});
window.addEventListener('blur', () => {
  for (const k of [...held]) press(k, false, keyButtons[k] || $(`btn-${k}`));
});

// ---- run controls ----
$('run').onclick = () => send({ t: 'run', paused: !(panel.state && panel.state.paused) });
$('speed').onclick = () => send({ t: 'speed', fast: !(panel.state && panel.state.fast) });
$('reset').onclick = () => {
  send({ t: 'reset' });
  term.write('\r\n\x1b[33m-- board reset --\x1b[0m\r\n');
};

// ---- the board's state ----
function showState(s) {
  panel.state = s;
  rate = s.audio_rate || rate;
  $('led-left').classList.toggle('on', s.leds.left);
  $('led-right').classList.toggle('on', s.leds.right);
  for (const [name, mask] of Object.entries(SEGMENTS))
    $(`seg-${name}`).classList.toggle('on', (s.segs.latch & mask) === 0);
  $('vtime').textContent = `${s.time.toFixed(3)} s`;
  $('rtc').textContent = s.rtc;
  $('mclk').textContent = `${s.mclk / 1e6} MHz`;
  for (const k of KEYS) keyButtons[k].classList.toggle('held', (s.keys >> KEYS.indexOf(k)) & 1);
  $('btn-left').classList.toggle('held', s.buttons.left);
  $('btn-right').classList.toggle('held', s.buttons.right);
  showTimeline(s);
  if (!s.paused && panel.back !== null && s.time > panel.back + 1) $('back-note').hidden = true;
  $('run').textContent = s.paused ? 'Run' : 'Pause';
  $('run').classList.toggle('on', s.paused);
  $('speed').textContent = s.fast ? 'Real time' : 'Fast';
  $('speed').classList.toggle('on', s.fast);
  showApp(s.app || {});
}

function showApp(app) {
  const parts = [];
  if ('clientes' in app) parts.push(app.clientes ? 'customers waiting' : 'no customers waiting');
  if ('eventos' in app) parts.push(`${app.eventos} of 255 events queued`);
  if (panel.state && panel.state.queued) parts.push(`${panel.state.queued} presses to play`);
  $('appinfo').textContent = parts.join(' · ') || 'no application symbols in this image';
  const body = $('cajas').tBodies[0];
  const cajas = app.cajas || [];
  while (body.rows.length > cajas.length) body.deleteRow(-1);
  cajas.forEach((c, n) => {
    const row = body.rows[n] || body.insertRow();
    if (row.cells.length === 0) for (let i = 0; i < 4; ++i) row.insertCell();
    row.className = c.abierta ? (c.libre ? 'open' : 'busy') : '';
    row.cells[0].textContent = n;
    row.cells[1].textContent = c.abierta ? (c.libre ? 'open, free' : 'open, busy') : 'closed';
    row.cells[2].textContent = c.aperturas;
    row.cells[3].textContent = c.servicios;
  });
}

connect();
