// Unsaved edits are not lost silently: moving to another screen asks first, cancelling keeps the
// edit, and closing the tab gets the browser's question while something is unsaved.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openSignedIn } from './harness.mjs';

const TOKEN = 'e2e-unsaved-token-3f9b';
let page;
let close;

before(async () => {
  ({ page, close } = await openSignedIn({ token: TOKEN, ready: 'default-model' }));
});

after(() => close?.());

const go = (label) => page.locator('#nav').getByRole('link', { name: label }).click();
const heading = () => page.locator('main h1').first().innerText();

/** Leaves with an edit, cancels (still here, edit kept), then leaves for good. */
async function askedOnLeaving(screen, kept) {
  await go('Overview');
  const dialog = page.getByTestId('confirm');
  await dialog.waitFor();
  assert.equal(await dialog.locator('h2').innerText(), 'Leave without saving?');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await heading(), screen);
  assert.equal(new URL(page.url()).pathname === '/', false);
  await kept();
  // The back button asks too.
  await page.goBack();
  await dialog.waitFor();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await heading(), screen);
  await kept();
  await go('Overview');
  await page.getByTestId('confirm-ok').click();
  await page.getByTestId('default-model').waitFor();
}

test('provider: a fallback added but not saved', async () => {
  await go('Provider');
  const add = page.getByLabel('Add a fallback');
  await add.selectOption({ index: 1 });
  const count = await page.getByTestId('fallbacks').locator('li').count();
  assert.equal(count, 1);
  await askedOnLeaving('Provider', async () => assert.equal(await page.getByTestId('fallbacks').locator('li').count(), 1));
});

test('channels: an edited form', async () => {
  await go('Channels');
  await page.getByRole('tab', { name: /Feishu/ }).click();
  const field = page.getByLabel('App ID');
  await field.fill('cli_changed');
  await askedOnLeaving('Channels', async () => assert.equal(await page.getByLabel('App ID').inputValue(), 'cli_changed'));
});

test('channels: another platform tab with an edited form asks first; cancelling keeps the edit', async () => {
  await go('Channels');
  await page.getByRole('tab', { name: /Feishu/ }).click();
  await page.getByLabel('App ID').fill('cli_changed');
  const dialog = page.getByTestId('confirm');
  await page.getByRole('tab', { name: /Telegram/ }).click();
  await dialog.waitFor();
  assert.equal(await dialog.locator('h2').innerText(), 'Leave without saving?');
  assert.match(await page.getByTestId('leave-question').innerText(), /The Feishu settings are changed but not saved/);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.getByRole('tab', { name: /Feishu/ }).getAttribute('aria-selected'), 'true');
  assert.equal(await page.getByLabel('App ID').inputValue(), 'cli_changed');
  // The arrow keys ask too.
  await page.getByRole('tab', { name: /Feishu/ }).press('ArrowLeft');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await page.getByLabel('App ID').inputValue(), 'cli_changed');
  await page.getByRole('tab', { name: /Telegram/ }).click();
  await page.getByTestId('confirm-ok').click();
  await page.getByTestId('channel-form-telegram').waitFor();
  // The edit is gone: back on Feishu the stored value shows, and nothing more is asked.
  await page.getByRole('tab', { name: /Feishu/ }).click();
  assert.equal(await page.getByLabel('App ID').inputValue(), 'cli_a1b2c3');
  await go('Overview');
  await page.getByTestId('default-model').waitFor();
  assert.equal(await page.getByTestId('confirm').count(), 0);
});

test('configuration: a typed set value; nothing asked without an edit', async () => {
  await go('Configuration');
  await page.getByTestId('set-value').fill('42');
  await askedOnLeaving('Configuration', async () => assert.equal(await page.getByTestId('set-value').inputValue(), '42'));
  await go('Configuration');
  await page.getByTestId('set-value').waitFor();
  await go('Files');
  assert.equal(await page.getByTestId('confirm').count(), 0);
  assert.equal(await heading(), 'Files');
});

test('closing the tab asks the browser to question only while an edit is unsaved', async () => {
  await go('Configuration');
  await page.getByTestId('set-value').fill('7');
  const refuses = () =>
    page.evaluate(() => {
      const e = new Event('beforeunload', { cancelable: true });
      dispatchEvent(e);
      return e.defaultPrevented;
    });
  assert.equal(await refuses(), true);
  await page.getByTestId('set-value').fill('');
  assert.equal(await refuses(), false);
});
