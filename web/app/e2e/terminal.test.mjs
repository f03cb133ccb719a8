// The Terminal screen in a real browser against the real server: a shell that runs what is
// typed or pasted, follows the window's size, tells how a session ended and starts anew.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { request } from 'node:http';
import { after, before, test } from 'node:test';
import { NARROW, openSignedIn, screenshots, WIDE } from './harness.mjs';

const TOKEN = 'e2e-terminal-token-9d2e';
let server;
let page;
let close;
let hasTerminal = false;
let pageErrors;
const requestedUrls = [];
const socketUrls = [];

/** Whether the server upgrades a handshake at the terminal's address (without a token: no shell starts). */
function probeTerminal(url) {
  return new Promise((done) => {
    const req = request(`${url}/api/terminal/ws`, {
      headers: {
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
      },
      timeout: 5000,
    });
    req.on('upgrade', (_res, socket) => {
      socket.destroy();
      done(true);
    });
    req.on('response', (res) => {
      res.resume();
      done(false);
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => done(false));
    req.end();
  });
}

before(async () => {
  ({ server, page, pageErrors, close } = await openSignedIn({
    token: TOKEN,
    signIn: 'session',
    pageOptions: { permissions: ['clipboard-read', 'clipboard-write'] },
    watch: (p) => {
      p.on('request', (r) => requestedUrls.push(r.url()));
      p.on('websocket', (ws) => socketUrls.push(ws.url()));
    },
  }));
  hasTerminal = await probeTerminal(server.url);
});

after(() => close?.());

const status = () => page.getByTestId('terminal-status');
const banner = () => page.getByTestId('terminal-banner');

/** The terminal's screen as text, one line a row. */
const screenText = () => page.locator('[data-testid="terminal"] .xterm-rows').evaluate((el) => el.innerText.replace(/\u00a0/g, ' '));

async function waitForLine(pattern) {
  const source = pattern.source;
  await page.waitForFunction(
    (src) => {
      const rows = document.querySelector('[data-testid="terminal"] .xterm-rows');
      return rows && new RegExp(src, 'm').test(rows.innerText.replace(/\u00a0/g, ' '));
    },
    source,
  );
}

async function connected() {
  await page.locator('[data-testid="terminal-status"][data-phase="open"]').waitFor();
}

async function run(command) {
  await page.locator('[data-testid="terminal"] .xterm-helper-textarea').focus();
  await page.keyboard.type(command);
  await page.keyboard.press('Enter');
}

async function openTerminal(t) {
  if (!hasTerminal) {
    t.skip('the server has no terminal endpoint yet');
    return false;
  }
  if (!page.url().endsWith('/terminal')) await page.goto(server.url + '/terminal');
  await connected();
  return true;
}

async function size() {
  const host = page.getByTestId('terminal');
  return { cols: Number(await host.getAttribute('data-cols')), rows: Number(await host.getAttribute('data-rows')) };
}

test('a command runs and its output shows; the keyboard lands in the terminal', async (t) => {
  if (!hasTerminal) return t.skip('the server has no terminal endpoint yet');
  await page.goto(server.url + '/nowhere');
  await page.getByRole('navigation', { name: 'Screens' }).getByRole('link', { name: 'Terminal', exact: true }).click();
  await connected();
  await page.waitForFunction(() => document.activeElement?.classList.contains('xterm-helper-textarea'));
  // Typed straight away, without a click: the focus is there.
  await page.keyboard.type('echo hello-$((6*7))');
  await page.keyboard.press('Enter');
  await waitForLine(/^hello-42\s*$/);
  assert.equal(await banner().count(), 0);
  await screenshots(page, '11-terminal');
  await connected();
});

test('the shell’s size follows the window, down to a phone', async (t) => {
  if (!(await openTerminal(t))) return;
  const before = await size();
  await page.setViewportSize({ width: 900, height: 560 });
  await page.waitForFunction((cols) => Number(document.querySelector('[data-testid="terminal"]').dataset.cols) < cols, before.cols);
  const middle = await size();
  assert.ok(middle.rows < before.rows, `rows ${middle.rows} after ${before.rows}`);
  await run('clear; stty size');
  await waitForLine(new RegExp(`^${middle.rows} ${middle.cols}\\s*$`));

  await page.setViewportSize(NARROW);
  await page.waitForFunction((cols) => Number(document.querySelector('[data-testid="terminal"]').dataset.cols) < cols, middle.cols);
  const phone = await size();
  assert.ok(phone.cols >= 30, `${phone.cols} columns on a phone`);
  await run('clear; stty size');
  await waitForLine(new RegExp(`^${phone.rows} ${phone.cols}\\s*$`));
  // The terminal fills the width and nothing scrolls sideways.
  const [scrollWidth, innerWidth] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(scrollWidth <= innerWidth, `the page is ${scrollWidth} px wide in a ${innerWidth} px window`);
  const frame = await page.locator('.terminal-frame').boundingBox();
  assert.ok(frame.x >= 0 && frame.x + frame.width <= NARROW.width && frame.width >= NARROW.width - 40, `frame ${frame.x}+${frame.width}`);
  const screen = await page.locator('[data-testid="terminal"] .xterm-screen').boundingBox();
  assert.ok(screen.x + screen.width <= frame.x + frame.width, 'the rows stay inside the frame');

  await page.setViewportSize(WIDE);
  await page.waitForFunction((cols) => Number(document.querySelector('[data-testid="terminal"]').dataset.cols) > cols, phone.cols);
  const wide = await size();
  await run('clear; stty size');
  await waitForLine(new RegExp(`^${wide.rows} ${wide.cols}\\s*$`));
});

test('pasting sends the text to the shell, and a selection copies', async (t) => {
  if (!(await openTerminal(t))) return;
  // A paste as the browser delivers it, whichever way it was asked for.
  await page.locator('[data-testid="terminal"] .xterm-helper-textarea').evaluate((el) => {
    const data = new DataTransfer();
    data.setData('text/plain', 'echo pasted-$((2+3))');
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await page.keyboard.press('Enter');
  await waitForLine(/^pasted-5\s*$/);

  // Ctrl+Shift+V: the clipboard's text, through the browser's own paste.
  await page.evaluate(() => navigator.clipboard.writeText('echo clipboard-$((3*3))'));
  await page.locator('[data-testid="terminal"] .xterm-helper-textarea').focus();
  await page.keyboard.press('Control+Shift+V');
  await page.keyboard.press('Enter');
  await waitForLine(/^clipboard-9\s*$/);

  // Ctrl+Shift+C: the selected line goes to the clipboard.
  await run('clear; echo copy-$((5*5))-me');
  await waitForLine(/^copy-25-me\s*$/);
  const line = page.locator('[data-testid="terminal"] .xterm-rows > div', { hasText: /^copy-25-me/ });
  await page.evaluate(() => navigator.clipboard.writeText(''));
  const box = await line.boundingBox();
  // A double click selects the word under the pointer.
  await page.mouse.dblclick(box.x + 8, box.y + box.height / 2);
  await page.keyboard.press('Control+Shift+C');
  await page.waitForFunction(async () => (await navigator.clipboard.readText()).length > 0);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'copy-25-me');
});

test('exit: the banner says the shell has ended, and Reconnect starts a new one', async (t) => {
  if (!(await openTerminal(t))) return;
  await run('exit');
  await page.locator('[data-testid="terminal-banner"][data-reason="exit"]').waitFor();
  assert.match(await page.getByTestId('terminal-message').innerText(), /The shell has ended/);
  assert.equal(await status().getAttribute('data-phase'), 'ended');
  // The keyboard moves on to Reconnect (the terminal keeps Tab for the shell).
  await page.waitForFunction(() => document.activeElement?.dataset.testid === 'terminal-reconnect');
  await screenshots(page, '11-terminal-ended');
  await page.getByTestId('terminal-reconnect').focus();
  await page.keyboard.press('Enter');
  await connected();
  assert.equal(await banner().count(), 0);
  await page.waitForFunction(() => document.activeElement?.classList.contains('xterm-helper-textarea'));
  await page.keyboard.type('echo again-$((40+2))');
  await page.keyboard.press('Enter');
  await waitForLine(/^again-42\s*$/);
});

test('a refused token is told, and a good one connects again', async (t) => {
  if (!(await openTerminal(t))) return;
  await page.evaluate(() => sessionStorage.setItem('tc-token', 'not-the-token'));
  await run('exit');
  await page.locator('[data-testid="terminal-banner"][data-reason="exit"]').waitFor();
  await page.getByTestId('terminal-reconnect').click();
  await page.locator('[data-testid="terminal-banner"][data-reason="refused"]').waitFor();
  assert.match(await page.getByTestId('terminal-message').innerText(), /refused the console token/);
  await screenshots(page, '11-terminal-refused');
  await page.evaluate((token) => sessionStorage.setItem('tc-token', token), TOKEN);
  await page.getByTestId('terminal-reconnect').click();
  await connected();
  await run('echo back-$((1+1))');
  await waitForLine(/^back-2\s*$/);
});

test('a reload takes the same shell back: its output shows again and typing goes on', async (t) => {
  if (!(await openTerminal(t))) return;
  await run('clear; echo before-$((7*6)); echo pid-$$');
  await waitForLine(/^before-42\s*$/);
  await waitForLine(/^pid-\d+\s*$/);
  const pid = (await screenText()).match(/^pid-(\d+)/m)[1];
  await page.reload();
  await connected();
  await page.getByTestId('terminal-notice').waitFor();
  assert.match(await page.getByTestId('terminal-notice').innerText(), /Reconnected/);
  await waitForLine(/^before-42\s*$/);
  await run('echo after-$$');
  await waitForLine(new RegExp(`^after-${pid}\\s*$`));
  await screenshots(page, '11-terminal-reconnected');

  // End shell ends it for good; what comes next is a new shell.
  await page.getByTestId('terminal-end').click();
  await page.locator('[data-testid="terminal-banner"][data-reason="ended"]').waitFor();
  assert.equal(await page.getByTestId('terminal-reconnect').innerText(), 'New shell');
  await page.getByTestId('terminal-reconnect').click();
  await connected();
  await run('echo new-$$');
  await waitForLine(/^new-\d+\s*$/);
  assert.ok(!(await screenText()).includes(`new-${pid}`), 'a new shell, not the ended one');

  // A kept shell that is gone is told, and a new one offered.
  await page.evaluate(() => sessionStorage.setItem('tarnwick-console.terminal-shell', '0123456789abcdef0123456789abcdef'));
  await page.reload();
  await page.locator('[data-testid="terminal-banner"][data-reason="expired"]').waitFor();
  assert.match(await page.getByTestId('terminal-message').innerText(), /no longer there/);
  await page.getByTestId('terminal-reconnect').click();
  await connected();
  await run('echo fresh-$((8*8))');
  await waitForLine(/^fresh-64\s*$/);
});

test('the token travels in the socket’s address only', async (t) => {
  if (!hasTerminal) return t.skip('the server has no terminal endpoint yet');
  assert.ok(socketUrls.length >= 3, `${socketUrls.length} sockets`);
  assert.ok(socketUrls.every((u) => new URL(u).pathname === '/api/terminal/ws'));
  assert.ok(socketUrls.some((u) => new URL(u).searchParams.get('token') === TOKEN));
  assert.ok(requestedUrls.every((u) => !u.includes(TOKEN)), 'no other address holds the token');
  assert.ok(!page.url().includes(TOKEN));
  assert.ok(!(await page.title()).includes(TOKEN));
  assert.ok(!(await page.locator('body').innerText()).includes(TOKEN));
});

test('the server stops: the banner says so', async (t) => {
  if (!(await openTerminal(t))) return;
  await server.stop();
  const shown = page.getByTestId('terminal-banner');
  await shown.waitFor();
  assert.equal(await shown.getAttribute('data-reason'), 'stopped');
  assert.match(await page.getByTestId('terminal-message').innerText(), /server is stopping/);
});

test('no script errors on the Terminal screen', () => {
  assert.deepEqual(pageErrors, []);
});
