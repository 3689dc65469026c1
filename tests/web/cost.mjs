// The front panel's cost to the board's speed: a fast run of the shop with a page connected
// (or none), timed from start to end.
//   node cost.mjs PATH/TO/s3cev40-sim [--no-page]
import { spawn } from 'node:child_process';
import { chromium } from 'playwright-core';

const sim = process.argv[2];
const withPage = !process.argv.includes('--no-page');
const args = ['--fast', '--console', 'none', '--rtc', '2018-12-21 10:04:00', '--duration', '300s',
              '--panel', '0', '--type', '21\\n12\\n18\\n10\\n4\\n0\\n',
              '--type', '\\x1dE\\x1dA\\x1d3\\x1dA\\x1d5'];
const t0 = Date.now();
const child = spawn(sim, args, { stdio: ['ignore', 'ignore', 'pipe'] });
let browser = null, frames = 0;
child.stderr.on('data', async (d) => {
  const m = /front panel on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(String(d));
  if (!m || !withPage || browser) return;
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
                                    args: ['--no-sandbox'] });
  const page = await browser.newPage();
  await page.goto(m[1]);
  setInterval(async () => {
    try { frames = await page.evaluate(() => window.panel.lcdFrames); } catch {}
  }, 500);
});
child.on('exit', async () => {
  const s = (Date.now() - t0) / 1000;
  console.log(`300 s of virtual time in ${s.toFixed(2)} s wall (${(300 / s).toFixed(1)}x), ` +
              `${withPage ? 'page connected, ' + frames + ' LCD frames drawn' : 'no page'}`);
  if (browser) await browser.close();
  process.exit(0);
});
