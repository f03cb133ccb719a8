// Every action that rewrites tarnwick.json asks first; the button does not say it is working
// behind the question, the undo names the version it brings back, and cancelling changes nothing.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { openSignedIn } from './harness.mjs';

const TOKEN = 'e2e-confirm-token-7a2e';
let home;
let server;
let page;
let close;

before(async () => {
  ({ home, server, page, close } = await openSignedIn({ token: TOKEN, ready: 'default-model' }));
});

after(() => close?.());

const configText = () => readFileSync(join(home, '.tarnwick', 'tarnwick.json'), 'utf8');
const commitCount = async () => {
  const r = await fetch(server.url + '/api/config-restore/commits', {
    method: 'POST',
    headers: { authorization: `Bearer ${TOKEN}`, 'content-type': 'application/json' },
    body: JSON.stringify({ page: 1, page_size: 1 }),
  });
  return (await r.json()).total;
};

const CASES = [
  { screen: '/config', button: 'config-undo', title: 'Undo the last change?', idle: 'Undo last change' },
  { screen: '/provider', button: 'provider-undo', title: 'Undo the last change?', idle: 'Undo last change' },
  { screen: '/provider', button: 'provider-reset', title: 'Reset the model settings?', idle: 'Reset model settings' },
  { screen: '/channels', button: 'channel-delete', title: 'Delete the Feishu channel?', idle: null, tab: /Feishu/ },
];

for (const c of CASES) {
  test(`${c.screen} ${c.button}: asks first, cancelling changes nothing`, async () => {
    await page.evaluate((p) => {
      history.pushState(null, '', p);
      dispatchEvent(new PopStateEvent('popstate'));
    }, c.screen);
    if (c.tab) await page.getByRole('tab', { name: c.tab }).click();
    const button = page.getByTestId(c.button).first();
    await button.waitFor();
    const before = configText();
    const commits = await commitCount();
    await button.click();
    const dialog = page.getByTestId('confirm');
    await dialog.waitFor();
    assert.equal(await dialog.locator('h2').innerText(), c.title);
    if (c.idle) assert.equal(await button.innerText(), c.idle);
    assert.equal(await button.isDisabled(), false);
    if (c.button.endsWith('undo')) assert.match(await page.getByTestId('undo-question').innerText(), /goes back to|only one saved version/);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(configText(), before);
    assert.equal(await commitCount(), commits);
  });
}

test('the undo names the version it brings back once there is one', async () => {
  const r = await fetch(server.url + '/api/manual-json-operation/set', {
    method: 'POST',
    headers: { authorization: `Bearer ${TOKEN}`, 'content-type': 'application/json' },
    body: JSON.stringify({ jsonpath: '$.agents.defaults.maxConcurrent', value: 6, create_path: false }),
  });
  assert.equal(r.status, 200);
  await page.evaluate(() => {
    history.pushState(null, '', '/config');
    dispatchEvent(new PopStateEvent('popstate'));
  });
  await page.getByTestId('config-undo').click();
  const text = await page.getByTestId('undo-question').innerText();
  assert.match(text, /goes back to the version saved at \d\d:\d\d:\d\d/);
  await page.getByTestId('confirm').getByRole('button', { name: 'Cancel' }).click();
});

test('history: one undo naming the version it brings back, a restore asked as a sentence; cancelling changes nothing', async () => {
  await page.evaluate(() => {
    history.pushState(null, '', '/history');
    dispatchEvent(new PopStateEvent('popstate'));
  });
  await page.getByTestId('commits').waitFor();
  assert.equal(await page.getByRole('button', { name: /undo|restore previous/i }).count(), 1);
  const before = configText();
  const commits = await commitCount();
  const dialog = page.getByTestId('confirm');
  await page.getByTestId('history-undo').click();
  await dialog.waitFor();
  assert.equal(await dialog.locator('h2').innerText(), 'Undo the last change?');
  assert.match(await page.getByTestId('undo-question').innerText(), /goes back to “Backup tarnwick\.json/);
  assert.equal(await page.getByTestId('history-undo').innerText(), 'Undo last change');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await page.getByTestId('restore-commit').first().click();
  assert.equal(await dialog.locator('h2').innerText(), 'Restore this version?');
  assert.equal(await page.getByText('Restoring and restarting the gateway…').count(), 0);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(configText(), before);
  assert.equal(await commitCount(), commits);
});

const GATEWAY = [
  { op: 'start', title: 'Start the gateway?', call: /gateway start/ },
  { op: 'restart', title: 'Restart the gateway?', call: /gateway restart/ },
  { op: 'doctor', title: 'Run the doctor?', call: /doctor/ },
];

for (const c of GATEWAY) {
  test(`gateway ${c.op}: asks first, does not show busy meanwhile, cancelling runs nothing`, async () => {
    await page.evaluate(() => {
      history.pushState(null, '', '/gateway');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    const button = page.getByTestId(`gateway-${c.op}`);
    await button.click();
    const dialog = page.getByTestId('confirm');
    await dialog.waitFor();
    assert.equal(await dialog.locator('h2').innerText(), c.title);
    assert.equal(await button.getAttribute('aria-busy'), 'false');
    assert.equal(await button.isDisabled(), false);
    assert.equal(await page.getByTestId('gateway-running').count(), 0);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('gateway-running').count(), 0);
    assert.equal(await page.getByTestId('gateway-result').count(), 0);
    const callsFile = join(home, '.tarnwick-stand-in', 'calls');
    assert.doesNotMatch(existsSync(callsFile) ? readFileSync(callsFile, 'utf8') : '', c.call);
  });
}
