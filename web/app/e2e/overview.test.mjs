// The overview in a real browser: the last backup as a time, and figures that fade and say
// since when they are stale once the server stops answering.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openSignedIn, screenshots } from './harness.mjs';

const TOKEN = 'e2e-overview-token-0b7e';
let server;
let page;
let close;

before(async () => {
  ({ server, page, close } = await openSignedIn({ token: TOKEN, ready: 'default-model' }));
});

after(() => close?.());

test('the last backup reads as a time ago, the exact time on hover, no path', async () => {
  const when = page.getByTestId('last-backup-time');
  await when.waitFor();
  assert.match(await when.innerText(), /^(just now|\d+ seconds? ago|\d+ minutes? ago)$/);
  assert.match(await when.getAttribute('title'), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(startup\)$/);
  assert.doesNotMatch(await page.getByTestId('last-backup').innerText(), /tarnwick\.json|@/);
});

test('figures fade and say since when once the server stops answering', async () => {
  const figures = page.getByTestId('overview-figures');
  assert.equal(await figures.getAttribute('data-stale'), null);
  await server.stop();
  const note = page.getByTestId('stale-note');
  await note.waitFor();
  assert.match(await note.innerText(), /^These figures are from \d\d:\d\d:\d\d \((just now|\d+ seconds? ago)\): Cannot reach the server/);
  assert.equal(await figures.getAttribute('data-stale'), 'true');
  assert.equal(await page.getByTestId('default-model').innerText(), 'vorqa/GLM-4.7-Flash');
  await screenshots(page, '12-overview-stale');
});
