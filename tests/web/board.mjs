// What the browser tests share: one line a check, the summary at the end, and the board started
// with its front panel on a free port.
import { spawn } from 'node:child_process';

let passed = 0, failed = 0;

export function check(name, ok, detail = '') {
  if (ok) passed++; else failed++;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${detail ? ': ' + detail : ''}`);
}

// Runs `main`, prints "N passed, M failed" and exits 1 when a check failed.
export function run(main) {
  main()
    .catch((e) => check('the session runs', false, e.stack || String(e)))
    .finally(() => {
      console.log(`${passed} passed, ${failed} failed`);
      process.exit(failed ? 1 : 0);
    });
}

// The board with `--panel 0` and `args`; resolves to the process and the panel's address.
export function startBoard(sim, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(sim, ['--panel', '0', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => {
      err += d;
      const m = /front panel on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(err);
      if (m) resolve({ child, url: m[1] });
    });
    child.on('exit', (code) => reject(new Error(`the board ended (${code}): ${err}`)));
    setTimeout(() => reject(new Error('no front panel within 20 s')), 20000);
  });
}
