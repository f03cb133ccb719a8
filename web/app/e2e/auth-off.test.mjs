// Without a console token the server asks for none: the page goes straight to the overview.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, makeHome, removeHome, startServer, WIDE } from './harness.mjs';

let home;
let server;
let browser;

before(async () => {
  home = makeHome();
  server = await startServer({ home });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (home) removeHome(home);
});

test('straight in when authentication is off', async () => {
  const page = await browser.newPage({ viewport: WIDE });
  await page.goto(server.url + '/history');
  await page.getByRole('heading', { level: 1, name: 'History' }).waitFor();
  assert.equal(await page.getByLabel('Console token').count(), 0);
  assert.match(await page.getByRole('navigation', { name: 'Screens' }).innerText(), /Authentication is off/);
  await page.getByTestId('commits').waitFor();
});
