// The front panel in a real browser (Debian's Chromium driven by playwright-core): a person's
// session done with clicks and typing, checked against what the board itself reports.
//
//   node panel.test.mjs PATH/TO/s3cev40-sim [--latency]
//
// Prints one line a check and "N passed, M failed" at the end; exits 1 when a check failed.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { check, run, startBoard } from './board.mjs';

const sim = process.argv[2];
const wantLatency = process.argv.includes('--latency');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const count = (text, what) => text.split(what).length - 1;

// Where the LCD, every key of the keypad and the terminal's screen are, in the window.
const layout = (page) => page.evaluate(() => {
  const box = (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top + window.scrollY, right: r.right, bottom: r.bottom + window.scrollY };
  };
  return {
    lcd: box(document.getElementById('lcd')),
    keys: [...document.querySelectorAll('#keypad button')].map(box),
    screen: box(document.querySelector('#term .xterm-screen')),
    termBox: box(document.getElementById('term')),
    pageWidth: document.documentElement.scrollWidth,
    cols: term.cols,
  };
});
const inside = (b, w, h) => b.left >= 0 && b.top >= 0 && b.right <= w && b.bottom <= h;
// The terminal's lines as text (xterm keeps them in its buffer).
const termLines = (page) => page.evaluate(() => {
  const buffer = term._core.buffer;
  const out = [];
  for (let i = 0; i < buffer.lines.length; ++i) out.push(buffer.translateBufferLineToString(i, true));
  return out;
});

async function main() {
  // The session is recorded, with its console, audio and panel, to be replayed at the end.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'panel-test-'));
  const rtc = ['--rtc', '2018-12-21 10:04:00'];
  const outputs = (tag) => ['--console-log', path.join(dir, `${tag}.log`),
                            '--audio', path.join(dir, `${tag}.wav`),
                            '--lcd', path.join(dir, `${tag}.png`)];
  const { child, url } = await startBoard(sim, ['--console', 'none', ...rtc,
    '--record-session', path.join(dir, 'session.scn'), ...outputs('worked')]);
  const ended = new Promise((resolve) => child.on('exit', resolve));
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.setDefaultTimeout(120000);
    page.on('pageerror', (e) => check('no script error in the page', false, e.message));
    const failed = [];
    page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
    await page.goto(url);
    await page.waitForFunction(() => window.panel.connected && window.panel.state);
    const consoleText = () => page.evaluate(() => window.panel.consoleText);
    const waitConsole = (text, times = 1, timeout = 120000) =>
      page.waitForFunction(([t, n]) => window.panel.consoleText.split(t).length - 1 >= n,
                           [text, times], { timeout });
    const state = () => page.evaluate(() => window.panel.state);
    const boardState = () => page.evaluate(async () => (await fetch('/state.json')).json());

    const wide = await layout(page);
    check('the LCD, the 16 keys and the 80-column terminal fit one 1280x800 screen',
          inside(wide.lcd, 1280, 800) && wide.keys.length === 16 &&
          wide.keys.every((k) => inside(k, 1280, 800)) && inside(wide.screen, 1280, 800) &&
          wide.cols === 80 && wide.pageWidth <= 1280, JSON.stringify(wide));
    await page.waitForTimeout(300);
    check('every file of the page is served, its icon too', failed.length === 0, failed.join(', '));

    // The run buttons name what a click does.
    const labels = () => page.evaluate(() => ['run', 'speed', 'mute', 'echo'].map(
      (id) => document.getElementById(id).textContent));
    const before = await labels();
    // Fast, so that the firmware's passes (each ends with the background music) go quickly.
    await page.click('#speed');
    await page.waitForFunction(() => window.panel.state.fast);
    await page.waitForFunction(() => document.getElementById('speed').textContent !== 'Fast');
    check('each run button names what a click does',
          JSON.stringify(before) === JSON.stringify(['Pause', 'Fast', 'Sound off', 'Echo off']) &&
          (await labels())[1] === 'Real time', `${before} then ${await labels()}`);

    // The date and time dialog, answered in the page's terminal.
    await page.click('#term');
    const answers = [['  - Dia: ', '21'], ['  - Mes: ', '12'], ['  - Año (2 digitos): ', '18'],
                     ['  - Hora: ', '10'], ['  - Minuto: ', '4'], ['  - Segundo: ', '0']];
    for (const [prompt, answer] of answers) {
      await waitConsole(prompt, 1, 60000);
      if (prompt === '  - Segundo: ') {  // the last answer unseen
        await page.click('#echo');
        await page.click('#term');
      }
      await page.keyboard.type(answer);
      await page.keyboard.press('Enter');
    }
    await page.waitForFunction(() => window.panel.state.lcd.on, null, { timeout: 120000 });
    check('the dialog is answered from the terminal', true);
    const echoed = await termLines(page);
    check('typed answers are echoed until the echo is switched off',
          echoed.includes('  - Dia: 21') && echoed.includes('  - Minuto: 4') &&
          echoed.includes('  - Segundo:') && !echoed.some((l) => l.startsWith('  - Segundo: 0')),
          JSON.stringify(echoed.filter((l) => l.startsWith('  - '))));

    // A dropped connection: the page connects again and shows each byte of the console once.
    const fechas = count(await consoleText(), 'Introduzca fecha');
    const lines = (await termLines(page)).filter((l) => l.startsWith('Introduzca fecha')).length;
    await page.evaluate(() => ws.close());
    await page.waitForFunction(() => !window.panel.connected);
    await page.waitForFunction(() => window.panel.connected);
    await page.waitForTimeout(500);
    const afterText = await consoleText();
    const afterLines = (await termLines(page)).filter((l) => l.startsWith('Introduzca fecha')).length;
    check('a page that connects again shows the console once',
          count(afterText, 'Introduzca fecha') === fechas && fechas === 1 && afterLines === lines,
          `${count(afterText, 'Introduzca fecha')} and ${afterLines} times`);

    // Customers wait; registers 3 and 5 open; 3 is free again: three customers sent.
    for (const k of ['E', 'A', '3', 'A', '5', '3']) await page.click(`#keypad [data-key="${k}"]`);
    await waitConsole('Pase a caja ', 3, 300000);
    const text = await consoleText();
    check('three customers sent with clicks',
          count(text, 'Pase a caja 3\n') === 2 && count(text, 'Pase a caja 5\n') === 1);
    const app = (await state()).app;
    check('the register table shows 3 and 5 open and busy',
          app.cajas[3].abierta && !app.cajas[3].libre && app.cajas[5].abierta &&
          app.cajas[3].servicios === 1 && app.clientes === true);

    // Paused: the page must show exactly what the board shows.
    await page.click('#run');
    await page.waitForFunction(() => window.panel.state.paused);
    await page.waitForTimeout(300);
    const diff = await page.evaluate(async () => {
      const img = new Image();
      img.src = '/lcd.png?' + Date.now();
      await img.decode();
      const c = document.createElement('canvas');
      c.width = 320;
      c.height = 240;
      const cx = c.getContext('2d');
      cx.drawImage(img, 0, 0);
      const want = cx.getImageData(0, 0, 320, 240).data;
      const got = document.getElementById('lcd').getContext('2d').getImageData(0, 0, 320, 240).data;
      let differ = 0, dark = 0;
      for (let i = 0; i < want.length; i += 4) {
        if (want[i] !== got[i] || want[i + 1] !== got[i + 1] || want[i + 2] !== got[i + 2]) differ++;
        if (got[i] < 128) dark++;
      }
      return { differ, dark };
    });
    check('the canvas equals the board\'s LCD pixel for pixel', diff.differ === 0 && diff.dark > 1000,
          `${diff.differ} pixels differ, ${diff.dark} dark`);
    const board = await boardState();
    const shown = await page.evaluate(() => {
      const segs = {};
      for (const s of ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'dp'])
        segs[s] = document.getElementById('seg-' + s).classList.contains('on');
      return { left: document.getElementById('led-left').classList.contains('on'),
               right: document.getElementById('led-right').classList.contains('on'), segs };
    });
    check('the LEDs show the board\'s', shown.left === board.leds.left &&
          shown.right === board.leds.right, JSON.stringify(board.leds));
    const masks = { a: 0x80, b: 0x40, c: 0x20, dp: 0x10, d: 0x08, e: 0x04, g: 0x02, f: 0x01 };
    const segsOk = Object.entries(masks).every(([s, m]) => shown.segs[s] === !(board.segs.latch & m));
    check('the seven segments show the board\'s latch', segsOk && board.segs.digit === 3,
          `latch ${board.segs.latch}, digit ${board.segs.digit}`);
    const sound = await page.evaluate(() => [window.panel.audioFrames, window.panel.audioNonZero]);
    check('the sound reached the page', sound[0] > 31250 && sound[1] > 10000,
          `${sound[0]} frames, ${sound[1]} non-zero samples`);
    await page.click('#run');
    await page.waitForFunction(() => !window.panel.state.paused);

    // Ten clicks 50 ms apart on key 1 (a closed register): each reaches the firmware as an
    // event. Its loop takes one event a pass (each pass ends with the music), so those not yet
    // handled are still in its queue once the presses have been played.
    for (let i = 0; i < 10; ++i) {
      await page.click('#keypad [data-key="1"]');
      await page.waitForTimeout(50);
    }
    await page.waitForFunction(() => window.panel.state.queued === 0 && window.panel.state.keys === 0,
                               null, { timeout: 300000 });
    await page.waitForTimeout(100);  // the last release's debounce
    await page.click('#run');
    await page.waitForFunction(() => window.panel.state.paused);
    await page.waitForTimeout(200);
    const handled = count(await consoleText(), ' La caja 1 esta CERRADA. ');
    const queued = (await state()).app.eventos;
    check('ten clicks 50 ms apart all reach the firmware', handled + queued === 10,
          `${handled} handled, ${queued} in its queue`);
    await page.click('#run');
    await page.waitForFunction(() => !window.panel.state.paused);

    // A long press holds the key down on the board until it is let go.
    const key7 = await page.locator('#keypad [data-key="7"]').boundingBox();
    await page.mouse.move(key7.x + key7.width / 2, key7.y + key7.height / 2);
    await page.mouse.down();
    await page.waitForTimeout(1500);
    const during = await boardState();
    await page.mouse.up();
    await page.waitForFunction(() => window.panel.state.keys === 0 && !window.panel.state.queued);
    check('a long press holds the key', during.keys === 1 << 7 && during.segs.digit === 7,
          `keys ${during.keys} after 1.5 s`);

    // Malformed messages are answered with an error and change nothing.
    const errors = await page.evaluate(async () => {
      const ws = new WebSocket(`ws://${location.host}/ws`);
      const got = [];
      ws.onmessage = (e) => { if (typeof e.data === 'string' && e.data.includes('"error"')) got.push(e.data); };
      await new Promise((r) => (ws.onopen = r));
      for (const m of ['nonsense', '{"t":"key","key":"Z","down":true}', '[1,2]', '{"t":"fly"}'])
        ws.send(m);
      await new Promise((r) => setTimeout(r, 500));
      ws.close();
      return got.length;
    });
    check('malformed messages are answered with errors', errors === 4, `${errors} errors`);

    if (wantLatency) {
      // Real time: how long from a click until the page shows the board's answer.
      await page.click('#speed');
      await page.waitForFunction(() => !window.panel.state.fast);
      const samples = [];
      for (const k of ['8', '9', '8', '9', '8', '9']) {
        const t = await page.evaluate(async (key) => {
          const el = document.querySelector(`#keypad [data-key="${key}"]`);
          const want = parseInt(key, 16);
          const t0 = performance.now();
          el.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, pointerId: 1 }));
          el.dispatchEvent(new PointerEvent('pointerup', { bubbles: true, pointerId: 1 }));
          while (window.panel.state.segs.digit !== want) await new Promise((r) => setTimeout(r, 1));
          return performance.now() - t0;
        }, k);
        samples.push(t);
        await page.waitForTimeout(400);
      }
      console.log(`latency click to digit shown: ${samples.map((s) => s.toFixed(0)).join(' ')} ms`);
      // The firmware takes an event only between two passes of its background music: wait
      // for its queue to empty, then time A 8 (open register 8) to the new picture.
      await page.waitForFunction(() => window.panel.state.app.eventos === 0, null,
                                 { timeout: 240000 });
      const f0 = await page.evaluate(() => window.panel.lcdFrames);
      const t0 = Date.now();
      await page.click('#keypad [data-key="A"]');
      await page.click('#keypad [data-key="8"]');
      await page.waitForFunction((f) => window.panel.lcdFrames > f, f0, { timeout: 60000 });
      console.log(`latency click to LCD change (A then 8): ${Date.now() - t0} ms`);
    }

    // A phone: the terminal fits the screen's width.
    const phone = await browser.newPage({ viewport: { width: 390, height: 844 } });
    await phone.goto(url);
    await phone.waitForFunction(() => window.panel.connected);
    const narrow = await layout(phone);
    check('on a phone the terminal fits the width',
          narrow.screen.right <= narrow.termBox.right && narrow.termBox.right <= 390 &&
          narrow.pageWidth <= 390 && narrow.cols >= 40, JSON.stringify(narrow));
    await phone.close();

    // Reset: the firmware starts again and asks for the date.
    const asked = count(await consoleText(), 'Introduzca fecha');
    await page.click('#reset');
    await waitConsole('Introduzca fecha', asked + 1, 30000).catch(() => {});
    check('reset starts the firmware again',
          count(await consoleText(), 'Introduzca fecha') === asked + 1);
  } finally {
    await browser.close();
    child.kill('SIGTERM');
  }
  // The session worked in the page, replayed as the scenario it was recorded as: the same
  // console, audio and panel, byte for byte.
  await ended;
  const replay = spawnSync(sim, ['--fast', '--console', 'none', ...rtc,
    '--script', path.join(dir, 'session.scn'), ...outputs('replayed')], { encoding: 'utf8' });
  check('the recorded session replays', replay.status === 0, replay.stderr);
  const script = fs.readFileSync(path.join(dir, 'session.scn'), 'utf8');
  check('the clicks, the typing and the reset are in the recorded session',
        script.includes('hold 5') && script.includes('send "\\n"') && script.includes('reset'),
        script.slice(0, 400));
  for (const ext of ['log', 'wav', 'png']) {
    const a = fs.readFileSync(path.join(dir, `worked.${ext}`));
    const b = fs.readFileSync(path.join(dir, `replayed.${ext}`));
    check(`the replay's ${ext} is the session's`, a.length > 0 && a.equals(b),
          `${a.length} and ${b.length} bytes`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
}

run(main);
