// The interface over HTTPS, with the server's own self-signed certificate trusted by its key:
// signing in, an API-backed screen, and the terminal over a wss:// WebSocket.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openSignedIn } from './harness.mjs';

const TOKEN = 'e2e-https-token-5c1f';
let server;
let page;
let close;
let pageErrors;
const socketUrls = [];

before(async () => {
  ({ server, page, pageErrors, close } = await openSignedIn({
    token: TOKEN,
    https: true,
    signIn: 'form',
    watch: (p) => p.on('websocket', (ws) => socketUrls.push(ws.url())),
  }));
});

after(() => close?.());

test('the console signs in and shows its screens over https', async () => {
  assert.match(server.url, /^https:/);
  await page.getByRole('navigation', { name: 'Screens' }).waitFor();
  assert.equal(await page.evaluate(() => location.protocol), 'https:');
  assert.deepEqual(pageErrors, []);
});

test('the terminal talks over wss:// and runs a command', async () => {
  await page.goto(server.url + '/terminal');
  await page.locator('[data-testid="terminal-status"][data-phase="open"]').waitFor();
  assert.ok(socketUrls.length > 0 && socketUrls.every((u) => u.startsWith('wss://')), socketUrls.join(' '));
  await page.locator('[data-testid="terminal"] .xterm-helper-textarea').focus();
  await page.keyboard.type('echo tls-$((6*7))');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => {
    const rows = document.querySelector('[data-testid="terminal"] .xterm-rows');
    return rows && /^tls-42\s*$/m.test(rows.innerText.replace(/\u00a0/g, ' '));
  });
});
