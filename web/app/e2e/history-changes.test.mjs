// The History screen in a real browser against the real server: each row names the members its
// commit changed (secrets as "(secret)", never their values), and the live version is marked,
// also after a restore brought back an older one.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openSignedIn, screenshots } from './harness.mjs';

const TOKEN = 'e2e-history-token-5c2e';
const TOKENS = ['111:first-bot-token-value', '222:second-bot-token-value'];
let server;
let page;
let pageErrors;
let close;

async function call(path, body) {
  const r = await fetch(server.url + path, {
    method: 'POST',
    headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(r.status, 200, `${path}: ${await r.clone().text()}`);
  return r.json();
}

before(async () => {
  ({ server, page, pageErrors, close } = await openSignedIn({ token: TOKEN, signIn: 'session' }));
  // A model change, a channel with its token, a new token: three commits on top of the first.
  await call('/api/manual-json-operation/set', { jsonpath: '$.agents.defaults.model.primary', value: 'vorqa/Kimi-K2.5' });
  await call('/api/channel/set', { platform: 'telegram', config: { botToken: TOKENS[0] } });
  await call('/api/channel/set', { platform: 'telegram', config: { botToken: TOKENS[1] } });
});

after(() => close?.());

/** Each row's changed members and whether it carries the live mark, newest first. */
async function rows() {
  await page.goto(server.url + '/history');
  await page.getByTestId('commits').waitFor();
  const body = page.getByTestId('commits').locator('tbody tr');
  await body.first().getByTestId('changed-members').waitFor();
  const result = [];
  for (const row of await body.all()) {
    result.push({
      members: (await row.getByTestId('changed-members').innerText()).trim(),
      live: (await row.getByTestId('live-mark').count()) === 1,
    });
  }
  return result;
}

test('each row names what its commit changed, and the newest is live', async () => {
  const listed = await rows();
  assert.equal(listed.length, 4);
  assert.equal(listed[0].members, 'channels.telegram.botToken (secret)');
  assert.match(listed[1].members, /channels\.telegram\.botToken \(secret\)/);
  assert.equal(listed[2].members, 'agents.defaults.model.primary');
  // The first commit: everything it holds, added; the first few in the row, the rest on demand.
  assert.match(listed[3].members, /^\+gateway\.port, \+gateway\.mode, /);
  const first = page.getByTestId('commits').locator('tbody tr').nth(3);
  await first.getByText(/^\d+ more$/).click();
  assert.match(await first.getByTestId('changed-members').innerText(), /\+channels\.feishu\.appSecret \(secret\)/);
  assert.deepEqual(
    listed.map((r) => r.live),
    [true, false, false, false],
  );
  const text = await page.locator('body').innerText();
  for (const secret of [...TOKENS, 'feishu-secret-value']) assert.ok(!text.includes(secret), `${secret} shows`);
  await screenshots(page, '06-history-changes');
});

test('after a restore the restored version is the live one', async () => {
  const commits = await call('/api/config-restore/commits', { page: 1, page_size: 4 });
  const model = commits.commits[2];
  await call('/api/config-restore/restore', { sha: model.sha });
  const listed = await rows();
  assert.deepEqual(
    listed.map((r) => r.live),
    [false, false, true, false],
  );
  assert.equal(listed[2].members, 'agents.defaults.model.primary');
  assert.deepEqual(pageErrors, []);
});
