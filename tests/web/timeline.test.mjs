// The front panel's time line in a real browser (Debian's Chromium driven by playwright-core):
// the board is paused and what it shows is recorded, a register is opened from the keypad, and
// the time line is dragged back to the recorded point. The LCD, console, LEDs, digit and the
// application's state must be the recorded ones, the opening gone; the board runs on from there,
// and the state the page saves loads into a new process.
//
//   node timeline.test.mjs PATH/TO/s3cev40-sim
//
// Prints one line a check and "N passed, M failed" at the end; exits 1 when a check failed.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

import { check, run, startBoard } from './board.mjs';

const sim = process.argv[2];
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

async function main() {
  const { child, url } = await startBoard(sim, [
    '--fast', '--console', 'none', '--rtc', '2018-12-21 10:04:00',
    '--type', '21\\n12\\n18\\n10\\n4\\n0\\n']);  // the date dialog answered at once
  const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
  const dir = mkdtempSync(join(tmpdir(), 'timeline-'));
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
    page.setDefaultTimeout(120000);
    page.on('pageerror', (e) => check('no script error in the page', false, e.message));
    await page.goto(url);
    await page.waitForFunction(() => window.panel.connected && window.panel.state);
    const state = () => page.evaluate(() => window.panel.state);
    const lcdPng = () => page.evaluate(async () => {
      const b = new Uint8Array(await (await fetch('/lcd.png')).arrayBuffer());
      return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    });
    // What a person sees of the board, apart from the LCD and the console.
    const seen = (s) => JSON.stringify({ leds: s.leds, segs: s.segs, app: s.app });
    const pause = async (paused) => {
      await page.click('#run');
      await page.waitForFunction((p) => window.panel.state.paused === p, paused);
      await page.waitForTimeout(400);  // the latest picture and state reach the page
    };
    const record = async () => ({ state: await state(), lcd: await lcdPng(),
                                  console: await page.evaluate(() => window.panel.consoleText) });

    // The application running, in real time from here (checkpoints come in virtual time).
    await page.waitForFunction(() => window.panel.state.app && window.panel.state.app.cajas &&
                               window.panel.state.lcd.on && window.panel.state.time > 3);
    await page.click('#speed');
    await page.waitForFunction(() => !window.panel.state.fast);
    await page.waitForTimeout(1500);
    await pause(true);
    const then = await record();
    check('the time line is offered', !(await page.isDisabled('#timeline')) &&
          then.state.history && then.state.history.from < then.state.time,
          JSON.stringify(then.state.history));
    await page.waitForTimeout(300);
    check('a paused board stays where it is', (await state()).time === then.state.time);

    // Register 1 opened from the keypad (A, then 1) and customers waiting (E), then paused again.
    await pause(false);
    const closed = then.state.app.cajas[1] && !then.state.app.cajas[1].abierta;
    for (const k of ['A', '1', 'E']) {
      await page.click(`#keypad button[data-key="${k}"]`);
      await page.waitForTimeout(450);
    }
    await page.waitForFunction(() => window.panel.consoleText.includes('Pase a caja 1'), null,
                               { timeout: 60000 });
    await page.waitForTimeout(1500);
    await pause(true);
    const later = await record();
    check('opening register 1 changes what the board shows',
          closed && later.state.time > then.state.time + 1 && later.lcd !== then.lcd &&
          seen(later.state) !== seen(then.state),
          `${then.state.time} -> ${later.state.time}, register 1 closed first ${closed}, ` +
          `LCD changed ${later.lcd !== then.lcd}, state changed ${seen(later.state) !== seen(then.state)}`);

    // Dragged back with the mouse to just after the recorded point, which is a checkpoint (the
    // board was paused there); the next one is 100 ms of virtual time later.
    const box = await page.locator('#timeline').boundingBox();
    const target = then.state.time + 0.04;
    const valueNow = () => page.evaluate(() => Number(document.getElementById('timeline').value));
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width - 4, y);
    await page.mouse.down();
    let x = box.x + box.width * 0.5;
    for (let i = 0; i < 8; ++i) {
      await page.mouse.move(x, y, { steps: 4 });
      const v = await valueNow();
      if (v > then.state.time && v < then.state.time + 0.09) break;
      const lo = Number(later.state.history.from), hi = later.state.time;
      x += ((target - v) / (hi - lo)) * (box.width - 16);
    }
    const dropped = await valueNow();
    await page.mouse.up();
    await page.waitForFunction(() => window.panel.back !== null);
    await page.waitForFunction((t) => window.panel.state.time === t, then.state.time,
                               { timeout: 10000 }).catch(() => {});
    await page.waitForTimeout(600);
    const back = await record();
    check('the drag takes the board back to the recorded point, paused',
          (await page.evaluate(() => window.panel.back)) === then.state.time &&
          back.state.time === then.state.time && back.state.paused,
          `dropped at ${dropped}, back at ${back.state.time}, recorded ${then.state.time}`);
    check('the LCD is as it was', back.lcd === then.lcd);
    check('the console is as it was', back.console === then.console && back.console.length > 0,
          `${back.console.length} vs ${then.console.length} characters`);
    check('the LEDs, the digit and the registers are as they were',
          seen(back.state) === seen(then.state),
          seen(back.state) === seen(then.state) ? '' : `${seen(back.state)} vs ${seen(then.state)}`);
    const note = await page.textContent('#back-note');
    check('the page says the later inputs are dropped',
          await page.isVisible('#back-note') && note.includes('dropped'), note);

    // Running on from there: the opening is gone, the board goes on.
    await pause(false);
    await page.waitForFunction((t) => window.panel.state.time > t + 2, then.state.time);
    const on = await state();
    check('the board runs on from there without the dropped presses, its time line growing',
          !on.app.cajas[1].abierta && on.time > then.state.time + 2 &&
          on.history.count > back.state.history.count,
          `${back.state.history.count} then ${on.history.count} checkpoints`);

    // A state saved from the page loads into a new process.
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save')]);
    const file = join(dir, 'board.state');
    await download.saveAs(file);
    const load = spawnSync(sim, ['--load-state', file, '--duration', '1s', '--console', 'none'],
                           { encoding: 'utf8', timeout: 120000 });
    check('the saved state loads into a new process',
          statSync(file).size > 1000 && load.status === 0, `exit ${load.status}: ${load.stderr}`);
  } finally {
    await browser.close();
    child.kill('SIGTERM');
    rmSync(dir, { recursive: true, force: true });
  }
}

run(main);
