// Every screen at a phone's width, reached through the menu: nothing scrolls sideways, the top
// bar keeps one height, and the menu closes on every choice, the current screen included.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { NARROW, openSignedIn } from './harness.mjs';

const TOKEN = 'e2e-phone-token-5c1d';
const SCREENS = ['Overview', 'Provider', 'Channels', 'Configuration', 'History', 'Gateway', 'Files', 'Terminal'];
let server;
let page;
let close;

// Signing in is the first test: the sign-in screen has to fit too.
before(async () => {
  ({ server, page, close } = await openSignedIn({ token: TOKEN, viewport: NARROW, signIn: false }));
});

after(() => close?.());

const widths = () => page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, inner: innerWidth }));
const topbarHeight = () => page.evaluate(() => document.querySelector('.topbar').getBoundingClientRect().height);

test('sign-in fits the phone', async () => {
  await page.goto(server.url + '/');
  await page.getByLabel('Console token').waitFor();
  const w = await widths();
  assert.ok(w.scroll <= w.inner, `sign-in is ${w.scroll} px wide`);
  await page.getByLabel('Console token').fill(TOKEN);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByTestId('default-model').waitFor();
});

test('every screen through the menu: no sideways scroll, one top bar height, the menu closed', async () => {
  const menu = page.getByRole('button', { name: 'Menu' });
  const heights = new Set();
  for (const label of SCREENS) {
    await menu.click();
    assert.equal(await menu.getAttribute('aria-expanded'), 'true');
    await page.locator('#nav').getByRole('link', { name: label }).click();
    assert.equal(await menu.getAttribute('aria-expanded'), 'false', `menu still open after choosing ${label}`);
    assert.equal(await page.locator('#nav').isVisible(), false);
    await page.locator('main h1').first().waitFor();
    // Let the screen read its data before measuring it.
    await page.waitForLoadState('networkidle').catch(() => {});
    if (label === 'Configuration') {
      // Unfold the whole tree: the widest the screen gets.
      await page.getByRole('button', { name: 'Unfold all', exact: true }).click();
      await page.locator('.j-toggle[aria-expanded="false"]').first().waitFor({ state: 'detached' });
    }
    const w = await widths();
    assert.ok(w.scroll <= w.inner, `${label} is ${w.scroll} px wide at ${w.inner}`);
    heights.add(Math.round(await topbarHeight()));
  }
  assert.equal(heights.size, 1, `top bar heights: ${[...heights]}`);
});

test('choosing the current screen closes the menu too', async () => {
  const menu = page.getByRole('button', { name: 'Menu' });
  await menu.click();
  await page.locator('#nav').getByRole('link', { name: 'Terminal' }).click();
  assert.equal(await menu.getAttribute('aria-expanded'), 'false');
  assert.equal(await page.locator('#nav').isVisible(), false);
});

test('the provider model list is stacked rows at phone width', async () => {
  await page.getByRole('button', { name: 'Menu' }).click();
  await page.locator('#nav').getByRole('link', { name: 'Provider' }).click();
  const table = page.getByTestId('chat-models');
  await table.waitFor();
  assert.equal(await table.locator('thead').isVisible(), false);
  const display = await table.locator('tbody tr').first().evaluate((tr) => getComputedStyle(tr).display);
  assert.equal(display, 'flex');
});
