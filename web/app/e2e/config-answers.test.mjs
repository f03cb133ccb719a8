// The configuration screen: an earlier query's note goes once the expression changes, a
// refused set shows what the server said, whatever the status, and its error goes with the
// next successful set or when the operator moves to another screen.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openSignedIn } from './harness.mjs';

const TOKEN = 'e2e-config-answers-4d8c';
let page;
let close;

before(async () => {
  ({ page, close } = await openSignedIn({ token: TOKEN, path: '/config', ready: 'query-input' }));
});

after(() => close?.());

test('the note of an earlier query goes when the expression changes', async () => {
  await page.getByTestId('query-input').fill('$.gateway.port');
  await page.getByRole('button', { name: 'Query', exact: true }).click();
  await page.getByTestId('query-results').waitFor();
  await page.getByTestId('marks-note').waitFor();
  await page.getByTestId('query-input').fill('$.gateway');
  await page.getByTestId('query-results').waitFor({ state: 'detached' });
  await page.getByTestId('marks-note').waitFor({ state: 'detached' });
});

test('a set on a missing path without creating it says what the server said', async () => {
  await page.getByTestId('set-path').fill('$.nope.deep');
  await page.getByTestId('set-value').fill('1');
  await page.getByRole('checkbox').uncheck();
  await page.getByTestId('set-submit').click();
  const error = page.getByTestId('toast-error').filter({ hasText: 'No value matches' });
  await error.waitFor();
  assert.match(await error.innerText(), /^No value matches \$\.nope\.deep; nothing was written/);
});

for (const status of [400, 404, 409, 413]) {
  test(`a ${status} answer to a set shows its detail, one message at a time`, async () => {
    const detail = `The server refused this set (${status})`;
    await page.route('**/api/manual-json-operation/set', (route) =>
      route.fulfill({ status, contentType: 'application/json', body: JSON.stringify({ detail }) }),
    );
    await page.getByTestId('set-path').fill('$.gateway.port');
    await page.getByTestId('set-value').fill('19001');
    await page.getByTestId('set-submit').click();
    await page.getByTestId('toast-error').filter({ hasText: detail }).waitFor();
    assert.equal(await page.getByTestId('toast-error').count(), 1);
    await page.unroute('**/api/manual-json-operation/set');
  });
}

test('a success of the same action takes its error away, and a new screen starts without errors', async () => {
  await page.getByTestId('set-path').fill('$.nope.deeper');
  await page.getByTestId('set-value').fill('1');
  await page.getByRole('checkbox').uncheck();
  await page.getByTestId('set-submit').click();
  await page.getByTestId('toast-error').filter({ hasText: 'No value matches' }).waitFor();

  await page.getByTestId('set-path').fill('$.gateway.port');
  await page.getByTestId('set-value').fill('18790');
  await page.getByTestId('set-submit').click();
  await page.getByTestId('toast-ok').first().waitFor();
  assert.equal(await page.getByTestId('toast-error').count(), 0, 'the set error outlived a successful set');

  // A second failure, then another screen: the error does not follow the operator there.
  await page.getByTestId('set-path').fill('$.nope.deepest');
  await page.getByTestId('set-submit').click();
  await page.getByTestId('toast-error').filter({ hasText: 'No value matches' }).waitFor();
  await page.getByRole('link', { name: 'Overview' }).first().click();
  await page.getByTestId('default-model').waitFor();
  assert.equal(await page.getByTestId('toast-error').count(), 0, 'an error followed the operator to another screen');
});
