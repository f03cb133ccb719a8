// Secrets in a real browser: the configuration tree, the query results and the channel forms
// show them masked, one reveal uncovers exactly one, and none reaches the title or the address.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openSignedIn, screenshots, SEED_CONFIG } from './harness.mjs';

const TOKEN = 'e2e-secrets-token-51c2';
const SECRETS = {
  provider: 'sk-e2e-provider-key-8d1f0a',
  telegram: '7001234567:AAE2e-telegram-bot-token',
  feishu: 'feishu-e2e-app-secret-93b',
  dingtalk: 'dingtalk-e2e-client-secret-4c',
};

const CONFIG = {
  ...SEED_CONFIG,
  env: { vars: { VORQA_API_KEY: SECRETS.provider } },
  channels: {
    telegram: { enabled: true, botToken: SECRETS.telegram, dmPolicy: 'open' },
    feishu: { enabled: true, appId: 'cli_e2e', appSecret: SECRETS.feishu, domain: 'lark' },
    dingtalk: {
      clientId: 'ding-e2e',
      clientSecret: SECRETS.dingtalk,
      robotCode: 'r',
      corpId: 'c',
      agentId: 'a',
      messageType: 'markdown',
    },
  },
  models: {
    providers: { vorqa: { ...SEED_CONFIG.models.providers.vorqa, apiKey: SECRETS.provider } },
  },
};

let page;
let pageErrors;
let close;

before(async () => {
  ({ page, pageErrors, close } = await openSignedIn({
    token: TOKEN,
    config: CONFIG,
    ready: (p) => p.getByRole('heading', { level: 1, name: 'Overview' }).waitFor(),
  }));
});

after(() => close?.());

async function go(label) {
  await page.getByRole('navigation', { name: 'Screens' }).getByRole('link', { name: label, exact: true }).click();
  await page.getByRole('heading', { level: 1, name: label }).waitFor();
}

/** The secrets the page's text shows, and whether any is anywhere in its markup. */
async function secretsShown(scope = page.locator('body')) {
  const text = await scope.innerText();
  return Object.values(SECRETS).filter((s) => text.includes(s));
}

async function secretsInMarkup() {
  const html = await page.content();
  return Object.values(SECRETS).filter((s) => html.includes(s));
}

async function noSecretInTitleOrAddress() {
  const { title, href, entries } = await page.evaluate(() => ({
    title: document.title,
    href: location.href,
    entries: history.length,
  }));
  for (const s of Object.values(SECRETS)) {
    assert.ok(!title.includes(s), `title: ${title}`);
    assert.ok(!href.includes(s), `address: ${href}`);
  }
  assert.ok(entries < 50);
}

test('configuration tree: Unfold all shows no secret; one reveal shows exactly one', async () => {
  await go('Configuration');
  const tree = page.getByTestId('json-tree');
  await tree.waitFor();
  await page.getByRole('button', { name: 'Unfold all', exact: true }).click();
  await tree.getByText('"cli_e2e"').waitFor();
  assert.deepEqual(await secretsShown(), []);
  assert.deepEqual(await secretsInMarkup(), []);
  // One reveal per secret value: the provider key twice, three channel secrets.
  const reveals = tree.getByRole('button', { name: /^Reveal / });
  assert.equal(await reveals.count(), 5);
  await screenshots(page, '10-secrets-tree');

  await tree.getByRole('button', { name: 'Reveal botToken' }).click();
  assert.deepEqual(await secretsShown(), [SECRETS.telegram]);
  await tree.getByRole('button', { name: 'Hide botToken' }).click();
  assert.deepEqual(await secretsShown(), []);
  // Folding and unfolding again reveals nothing.
  await page.getByRole('button', { name: 'Fold all', exact: true }).click();
  await page.getByRole('button', { name: 'Unfold all', exact: true }).click();
  assert.deepEqual(await secretsShown(), []);
  await noSecretInTitleOrAddress();
});

test('query results: secrets in them are masked with their own reveal', async () => {
  const input = page.getByTestId('query-input');
  for (const [expression, count] of [
    ['$..botToken', 1],
    ['$.channels', 3],
    ['$..apiKey', 1],
  ]) {
    await input.fill(expression);
    await page.getByRole('button', { name: 'Query', exact: true }).click();
    const results = page.getByTestId('query-results');
    await results.filter({ hasText: expression }).waitFor();
    assert.deepEqual(await secretsShown(), [], expression);
    assert.equal(await results.getByRole('button', { name: /^Reveal / }).count(), count, expression);
  }
  const results = page.getByTestId('query-results');
  await results.getByRole('button', { name: /^Reveal / }).first().click();
  assert.deepEqual(await secretsShown(results), [SECRETS.provider]);
  await screenshots(page, '10-secrets-query');
  await noSecretInTitleOrAddress();
});

test('set form: a secret is never copied into it, and its result shows the values masked', async () => {
  await page.getByTestId('json-tree').getByRole('button', { name: '"appSecret"' }).click();
  assert.equal(await page.getByTestId('set-path').inputValue(), '$.channels.feishu.appSecret');
  assert.equal(await page.getByTestId('set-value').inputValue(), '');
  await page.getByTestId('toast-info').filter({ hasText: 'not copied' }).waitFor();

  const replacement = 'feishu-e2e-new-secret-77';
  await page.getByTestId('set-value').fill(JSON.stringify(replacement));
  await page.getByTestId('set-submit').click();
  const result = page.getByTestId('set-result');
  await result.waitFor();
  const text = await page.locator('body').innerText();
  assert.ok(!text.includes(SECRETS.feishu) && !text.includes(replacement));
  // Before and now, each with its own reveal.
  assert.equal(await result.getByRole('button', { name: /^Reveal / }).count(), 2);
  await noSecretInTitleOrAddress();
  assert.ok(!(await page.evaluate(() => document.title)).includes(replacement));
  await page.getByTestId('set-value').fill('');
});

test('channel form: the stored token is masked, not in the input, revealed on request', async () => {
  await go('Channels');
  const form = page.getByTestId('channel-form-telegram');
  await form.waitFor();
  const token = form.getByLabel('Bot token', { exact: true });
  assert.equal(await token.getAttribute('type'), 'password');
  assert.equal(await token.inputValue(), '');
  assert.deepEqual(await secretsShown(), []);
  assert.deepEqual(await secretsInMarkup(), []);
  await screenshots(page, '11-secrets-channel');
  await form.getByRole('button', { name: 'Reveal Bot token' }).click();
  assert.deepEqual(await secretsShown(), [SECRETS.telegram]);
  // Another platform's form shows its own secret masked, whatever was revealed before.
  await page.getByRole('tab', { name: /DingTalk/ }).click();
  await page.getByTestId('channel-form-dingtalk').waitFor();
  assert.deepEqual(await secretsShown(), []);
  await noSecretInTitleOrAddress();
});

test('no script errors', () => {
  assert.deepEqual(pageErrors, []);
});
