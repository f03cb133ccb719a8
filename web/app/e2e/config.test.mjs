// The Configuration screen's JSONPath fields in a real browser against the real server: the
// server checks an expression while it is typed, and names the matches the tree marks.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openSignedIn, screenshots, SEED_CONFIG } from './harness.mjs';

const TOKEN = 'e2e-config-token-3d81';
let server;
let page;
let close;
let hasLocate = false;
let pageErrors;
const locateBodies = [];

before(async () => {
  ({ server, page, pageErrors, close } = await openSignedIn({
    token: TOKEN,
    // Names that need quotes and escapes in a normalized path.
    config: { ...SEED_CONFIG, notes: { '名前': 'n', "it's": 's', 'a\\b': 'b', plain: [1, 2] } },
    signIn: 'session',
    path: '/config',
    watch: (p) =>
      p.on('request', (r) => {
        if (r.url().endsWith('/api/manual-json-operation/locate')) locateBodies.push(JSON.parse(r.postData() ?? '{}').jsonpath);
      }),
    ready: async (p) => {
      await p.getByRole('heading', { level: 1, name: 'Configuration' }).waitFor();
      await p.getByTestId('json-tree').waitFor();
    },
  }));
  const doc = await (await fetch(`${server.url}/openapi.json`)).json();
  hasLocate = '/api/manual-json-operation/locate' in (doc.paths ?? {});
});

after(() => close?.());

test('a malformed expression shows its error with the character marked, before any query', async (t) => {
  if (!hasLocate) return t.skip('the server does not check expressions yet');
  const input = page.getByTestId('query-input');
  await input.fill('');
  locateBodies.length = 0;
  // "é" takes two bytes: the server's offset 4 is the fourth character, "!".
  const text = '$.é!x';
  await input.pressSequentially(text, { delay: 10 });
  const note = page.locator('[data-testid="query-check"][data-state="invalid"]');
  await note.waitFor();
  assert.match(await note.innerText(), /^At character 4: \S/);
  assert.equal(await page.getByTestId('query-check-mark').innerText(), '!');
  assert.equal(await page.getByTestId('query-check-echo').innerText(), text);
  assert.equal(await input.getAttribute('aria-invalid'), 'true');
  // Checked once the typing stopped, not once per keystroke.
  assert.ok(locateBodies.length < text.length, `${locateBodies.length} checks for ${text.length} keystrokes`);
  assert.equal(locateBodies.at(-1), text);
  assert.equal(await page.getByTestId('query-results').count(), 0);
  await screenshots(page, '05-configuration-syntax-error');

  // The same text in the set form: the value is never sent.
  await page.getByTestId('set-path').fill(text);
  await page.getByTestId('set-value').fill('1');
  await page.locator('[data-testid="set-path-check"][data-state="invalid"]').waitFor();
  assert.equal(await page.getByTestId('set-submit').isDisabled(), true);

  // Fixed: the note says so, with the number of matches.
  await input.fill('$.gateway.port');
  await page.locator('[data-testid="query-check"][data-state="valid"]').filter({ hasText: 'Valid JSONPath: 1 match now' }).waitFor();
  assert.equal(await input.getAttribute('aria-invalid'), 'false');
});

test('a wildcard query marks every match in the tree, quoted names included', async (t) => {
  if (!hasLocate) return t.skip('the server does not check expressions yet');
  await page.getByTestId('query-input').fill('$.notes.*');
  await page.getByRole('button', { name: 'Query', exact: true }).click();
  await page.getByTestId('query-results').filter({ hasText: '4 matches' }).waitFor();
  const hits = page.locator('li.j-hit');
  await hits.nth(3).waitFor();
  const paths = await hits.evaluateAll((list) => list.map((li) => li.dataset.path));
  assert.deepEqual(paths.sort(), [
    JSON.stringify(['notes', 'a\\b']),
    JSON.stringify(['notes', "it's"]),
    JSON.stringify(['notes', 'plain']),
    JSON.stringify(['notes', '名前']),
  ].sort());
  assert.match(await page.getByTestId('marks-note').innerText(), /Marked: matches of \$\.notes\.\*/);
  assert.equal(await page.getByTestId('marks-truncated').count(), 0);

  // A wildcard on an array marks its elements, by index.
  await page.getByTestId('query-input').fill('$.notes.plain[*]');
  await page.getByRole('button', { name: 'Query', exact: true }).click();
  await page.getByTestId('query-results').filter({ hasText: '2 matches' }).waitFor();
  await page.locator(`li.j-hit[data-path='${JSON.stringify(['notes', 'plain', 1])}']`).waitFor();
  assert.equal(await hits.count(), 2);
  await screenshots(page, '05-configuration-marks');
});

test('no script errors', () => {
  assert.deepEqual(pageErrors, []);
});
