// The interface in a real browser against the real server and the stand-ins: each step is
// what an operator does, checked by what the page then shows.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { openSignedIn, SCREENSHOTS, screenshots, startProvider, WIDE } from './harness.mjs';

const TOKEN = 'e2e-console-token-7f3a';
let home;
let provider;
let server;
let browser;
let page;
let close;
let hasProviderEndpoints = false;
let pageErrors;

// Signing in is what the first tests check: the page opens nothing yet.
before(async () => {
  provider = await startProvider();
  const env = provider ? { VORQA_CODE_BASE_URL: provider.url, VORQA_DASHBOARD_URL: `${provider.url}/api/index_view/code_plan_model_list` } : {};
  ({ home, server, browser, page, pageErrors, close } = await openSignedIn({ token: TOKEN, env, signIn: false }));
  const doc = await (await fetch(`${server.url}/openapi.json`)).json();
  hasProviderEndpoints = '/api/model_provider/apikey' in doc.paths;
});

after(async () => {
  await close?.();
  provider?.stop();
});

async function go(label) {
  // The navigation is a menu on narrow windows; the tests run wide.
  await page.getByRole('navigation', { name: 'Screens' }).getByRole('link', { name: label, exact: true }).click();
  await page.getByRole('heading', { level: 1, name: label }).waitFor();
}

async function toastText(kind) {
  const t = page.getByTestId(`toast-${kind}`).last();
  await t.waitFor();
  return t.innerText();
}

async function dismissToasts() {
  // A toast may go by itself (or with the one above it) between the listing and the click: a short
  // click time-out, so a vanished button costs no default wait.
  for (const b of await page.getByRole('button', { name: 'Dismiss' }).all()) await b.click({ timeout: 500 }).catch(() => {});
}

// Before any test refuses a token on purpose: a fresh tab, as an operator opens it.
test('a normal load logs no error, signed out and signed in', async () => {
  const context = await browser.newContext({ viewport: WIDE });
  const fresh = await context.newPage();
  fresh.setDefaultTimeout(15000);
  const errors = [];
  fresh.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console: ${m.text()}`);
  });
  fresh.on('pageerror', (e) => errors.push(`script: ${e}`));
  fresh.on('response', (r) => {
    if (r.status() >= 400) errors.push(`${r.status()} ${r.url()}`);
  });
  try {
    await fresh.goto(server.url + '/');
    await fresh.getByLabel('Console token').waitFor();
    await fresh.waitForLoadState('networkidle');
    assert.deepEqual(errors, [], 'signed out');

    await fresh.getByLabel('Console token').fill(TOKEN);
    await fresh.getByRole('button', { name: 'Sign in' }).click();
    await fresh.getByTestId('default-model').waitFor();
    await fresh.reload();
    await fresh.getByTestId('default-model').waitFor();
    await fresh.waitForLoadState('networkidle');
    assert.deepEqual(errors, [], 'signed in');
  } finally {
    await context.close();
  }
});

test('sign-in: a wrong token is refused, the right one lets the operator in', async (t) => {
  const started = Date.now();
  await page.goto(server.url + '/');
  await page.getByLabel('Console token').waitFor();
  const firstScreenMs = Date.now() - started;
  await screenshots(page, '01-sign-in');
  await page.getByLabel('Console token').fill('wrong-token');
  await page.getByRole('button', { name: 'Sign in' }).click();
  assert.match(await page.getByRole('alert').innerText(), /refused: Invalid bearer token/);
  await page.getByLabel('Console token').fill(TOKEN);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
  // Loopback target: usable within 1 s; the bound here leaves room for a loaded test machine.
  t.diagnostic(`sign-in screen usable after ${firstScreenMs} ms`);
  assert.ok(firstScreenMs < 5000, `sign-in screen took ${firstScreenMs} ms`);
  // The token lives in this tab's session, nowhere else.
  assert.equal(await page.evaluate(() => sessionStorage.getItem('tc-token')), TOKEN);
  assert.equal(await page.evaluate(() => JSON.stringify(localStorage).includes('e2e-console')), false);
});

test('overview: paths, models, access and a live chart', async () => {
  await page.getByTestId('default-model').waitFor();
  assert.equal(await page.getByTestId('default-model').innerText(), 'vorqa/GLM-4.7-Flash');
  const text = await page.locator('main').innerText();
  assert.match(text, /tarnwick\.json/);
  assert.match(text, /required/); // the console token
  await page.locator('.usage-chart canvas').waitFor();
  await page.waitForTimeout(3500); // a second sample
  await screenshots(page, '02-overview');
});

test('a 401 brings the sign-in back', async () => {
  await page.evaluate(() => sessionStorage.setItem('tc-token', 'expired'));
  await page.getByRole('navigation', { name: 'Screens' }).getByRole('link', { name: 'Channels', exact: true }).click();
  await page.getByLabel('Console token').waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('tc-token')), null);
  await page.getByLabel('Console token').fill(TOKEN);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('heading', { level: 1, name: 'Channels' }).waitFor();
});

test('provider: set a key, refresh the models, choose a default', async (t) => {
  await go('Provider');
  if (!hasProviderEndpoints) {
    await page.getByRole('alert').waitFor();
    await screenshots(page, '03-provider');
    t.skip('the server has no model provider endpoints yet');
    return;
  }
  await page.getByTestId('api-key').fill('sk-e2e-0123456789abcdef');
  await page.getByRole('button', { name: 'Save key' }).click();
  assert.match(await toastText('ok'), /API key updated successfully/);
  const preview = await page.getByTestId('key-preview').innerText();
  assert.equal(preview, 'sk-e2e-0...cdef');
  assert.ok(!(await page.content()).includes('sk-e2e-0123456789abcdef'), 'the key itself is never shown');
  await dismissToasts();

  const refreshOffered = (await (await fetch(`${server.url}/openapi.json`)).json()).paths['/api/model_provider/refresh-models'];
  if (provider && refreshOffered) {
    await page.getByTestId('refresh-models').click();
    await page.getByTestId('refresh-result').waitFor();
    assert.match(await page.getByTestId('refresh-result').innerText(), /Successfully refreshed models/);
    await dismissToasts();
  } else {
    t.diagnostic('no stand-in provider or no refresh endpoint: the seeded models are used');
  }
  const rows = page.getByTestId('chat-models').locator('tbody tr');
  await rows.first().waitFor();
  assert.ok((await rows.count()) > 1);

  // A fallback cannot become the default: the conflict is explained.
  await page.getByLabel('Add a fallback').selectOption('vorqa/Kimi-K2.5');
  await page.getByRole('button', { name: 'Save fallbacks' }).click();
  assert.match(await toastText('ok'), /Fallback models set successfully: vorqa\/Kimi-K2\.5/);
  await dismissToasts();
  await page.getByTestId('make-default-Kimi-K2.5').click();
  assert.match(await toastText('error'), /is in the fallback list/);
  await dismissToasts();
  await page.getByRole('button', { name: 'Remove vorqa/Kimi-K2.5' }).click();
  await page.getByRole('button', { name: 'Save fallbacks' }).click();
  assert.match(await toastText('ok'), /Fallback models set successfully: none/);
  await dismissToasts();
  await page.getByTestId('make-default-Kimi-K2.5').click();
  assert.match(await toastText('ok'), /Default model set to vorqa\/Kimi-K2\.5/);
  await page.getByTestId('provider-default').filter({ hasText: 'vorqa/Kimi-K2.5' }).waitFor();
  await dismissToasts();
  await screenshots(page, '03-provider');
});

test('channels: a field error first, then the channel is saved; secrets stay masked', async () => {
  await go('Channels');
  // DingTalk: the card message type needs its template id, which the server checks.
  await page.getByRole('tab', { name: /DingTalk/ }).click();
  const form = page.getByTestId('channel-form-dingtalk');
  for (const [label, value] of [
    ['Client ID', 'ding-client'],
    ['Client secret', 'ding-secret-123'],
    ['Robot code', 'robot-7'],
    ['Corp ID', 'corp-9'],
    ['Agent ID', 'agent-3'],
  ]) {
    await form.getByLabel(label, { exact: true }).fill(value);
  }
  await form.getByTestId('channel-save').click();
  const fieldError = form.locator('[data-field="cardTemplateId"] .field-error');
  await fieldError.waitFor();
  // The server's rule, in the form's own words.
  assert.equal(await fieldError.innerText(), "Card template ID is required when Message type is 'card'");
  await screenshots(page, '04-channels-error');
  await dismissToasts();
  await form.getByLabel('Card template ID', { exact: true }).fill('tpl-001');
  await form.getByTestId('channel-save').click();
  assert.match(await toastText('ok'), /Channel configuration for dingtalk saved successfully/);
  await dismissToasts();

  // The stored secret stays out of the input and shows masked until revealed; an untouched
  // secret keeps the stored value.
  await page.getByRole('tab', { name: /Feishu/ }).click();
  const feishu = page.getByTestId('channel-form-feishu');
  const secret = feishu.getByLabel('App secret', { exact: true });
  assert.equal(await secret.getAttribute('type'), 'password');
  assert.equal(await secret.inputValue(), '');
  assert.ok(!(await page.content()).includes('feishu-secret-value'));
  await feishu.getByRole('button', { name: 'Reveal App secret' }).click();
  assert.match(await feishu.innerText(), /feishu-secret-value/);
  await feishu.getByRole('button', { name: 'Hide App secret' }).click();
  await feishu.getByLabel('App ID', { exact: true }).fill('cli_changed');
  await feishu.getByTestId('channel-save').click();
  assert.match(await toastText('ok'), /feishu saved successfully/);
  const stored = await (
    await fetch(`${server.url}/api/channel/get`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json' },
      body: '{"platform":"feishu"}',
    })
  ).json();
  assert.equal(stored.config.appId, 'cli_changed');
  assert.equal(stored.config.appSecret, 'feishu-secret-value');
  await dismissToasts();
  await screenshots(page, '04-channels');
});

test('configuration: query marks matches, a value is set by JSONPath', async () => {
  await go('Configuration');
  await page.getByTestId('json-tree').waitFor();
  await page.getByTestId('query-input').fill('$.gateway.port');
  await page.getByRole('button', { name: 'Query', exact: true }).click();
  await page.getByTestId('query-results').waitFor();
  assert.match(await page.getByTestId('query-results').innerText(), /1 match/);
  assert.equal(await page.locator('li.j-hit').count(), 1);

  await page.getByTestId('set-path').fill('$.gateway.port');
  await page.getByTestId('set-value').fill('{ broken');
  assert.equal(await page.getByTestId('set-submit').isDisabled(), true);
  assert.notEqual(await page.getByTestId('value-check').innerText(), 'Valid JSON');
  await page.getByTestId('set-value').fill('19001');
  assert.equal(await page.getByTestId('value-check').innerText(), 'Valid JSON');
  await page.getByTestId('set-submit').click();
  await page.getByTestId('set-result').waitFor();
  assert.match(await page.getByTestId('set-result').innerText(), /18789[\s\S]*19001/);
  await page.locator('li.j-hit', { hasText: '19001' }).waitFor();
  await dismissToasts();
  await screenshots(page, '05-configuration');
});

test('history: a diff against the parent, then a restore with the restart result', async () => {
  await go('History');
  await page.getByTestId('commits').waitFor();
  // The newest backup is the JSONPath write: the port changed.
  await page.getByTestId('show-diff').first().click();
  await page.getByTestId('diff').waitFor();
  const diff = await page.getByTestId('diff').innerText();
  assert.match(diff, /18789/);
  assert.match(diff, /19001/);
  await screenshots(page, '06-history-diff');
  await page.getByTestId('unified').click();
  await page.locator('.diff-table.unified').waitFor();

  // Back to the version before the write: the second newest backup.
  await page.getByTestId('restore-commit').nth(1).click();
  await page.getByTestId('confirm').waitFor();
  await screenshots(page, '06-history-confirm');
  await page.getByTestId('confirm-ok').click();
  await page.getByTestId('restore-result').waitFor();
  const result = await page.getByTestId('restore-result').innerText();
  assert.match(result, /Config restored and gateway restarted|restarted/i);
  const port = await (
    await fetch(`${server.url}/api/manual-json-operation/get`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json' },
      body: '{"jsonpath":"$.gateway.port"}',
    })
  ).json();
  assert.deepEqual(port.results, [18789]);
  await dismissToasts();
  await screenshots(page, '06-history');
});

test('gateway: restart, then its health is read', async () => {
  await go('Gateway');
  await page.getByTestId('gateway-restart').click();
  await page.getByTestId('confirm-ok').click();
  await page.getByTestId('gateway-result').filter({ hasText: 'Tarnwick restart command executed' }).waitFor();
  await page.getByTestId('gateway-status').click();
  await page.getByTestId('gateway-result').filter({ hasText: 'Tarnwick health status retrieved' }).waitFor();
  assert.equal(await page.getByTestId('healthy').innerText(), 'Healthy');
  const data = await page.getByTestId('health-data').innerText();
  assert.match(data, /status\s+running/);
  await dismissToasts();
  // A long command shows that it runs, and no command can be started meanwhile.
  mkdirSync(join(home, '.tarnwick-stand-in'), { recursive: true });
  writeFileSync(join(home, '.tarnwick-stand-in', 'control'), 'TARNWICK_STANDIN_DOCTOR_SLEEP=2\n');
  await page.getByTestId('gateway-doctor').click();
  await page.getByTestId('confirm-ok').click();
  await page.getByTestId('gateway-running').waitFor();
  assert.equal(await page.getByTestId('gateway-doctor').isDisabled(), true);
  assert.equal(await page.getByTestId('gateway-restart').isDisabled(), true);
  await screenshots(page, '07-gateway-running');
  await page.getByTestId('gateway-result').filter({ hasText: 'Tarnwick doctor command executed' }).waitFor();
  writeFileSync(join(home, '.tarnwick-stand-in', 'control'), '');
  await page.getByTestId('gateway-status').click();
  await page.getByTestId('gateway-result').filter({ hasText: 'Tarnwick health status retrieved' }).waitFor();
  await dismissToasts();
  await screenshots(page, '07-gateway');
});

test('keyboard: the confirmation takes focus, Escape cancels and nothing runs', async () => {
  await go('Gateway');
  await page.getByTestId('gateway-stop').focus();
  await page.keyboard.press('Enter');
  await page.getByTestId('confirm').waitFor();
  await page.waitForFunction(() => document.activeElement?.textContent === 'Cancel');
  await page.keyboard.press('Escape');
  await page.getByTestId('confirm').waitFor({ state: 'detached' });
  await page.waitForFunction(() => document.activeElement?.dataset.testid === 'gateway-stop');
  const callsFile = join(home, '.tarnwick-stand-in', 'calls');
  const calls = existsSync(callsFile) ? readFileSync(callsFile, 'utf8') : '';
  assert.doesNotMatch(calls, /gateway stop/);
  // Tabs of the channel platforms move with the arrow keys.
  await go('Channels');
  await page.getByRole('tab', { name: /Telegram/ }).focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.getByRole('tab', { name: /DingTalk/ }).getAttribute('aria-selected'), 'true');
});

test('dark theme and the narrow menu', async () => {
  await page.getByTestId('theme-toggle').click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await go('Overview');
  await page.locator('.usage-chart canvas').waitFor();
  await screenshots(page, '08-overview-dark');
  await go('Configuration');
  await page.getByTestId('json-tree').waitFor();
  await screenshots(page, '08-configuration-dark');
  await page.setViewportSize({ width: 390, height: 844 });
  await page.getByRole('button', { name: 'Menu' }).click();
  await page.waitForTimeout(100);
  await page.screenshot({ path: join(SCREENSHOTS, '09-menu-narrow.png') });
  await page.getByRole('navigation', { name: 'Screens' }).getByRole('link', { name: 'Gateway' }).click();
  await page.getByRole('heading', { level: 1, name: 'Gateway' }).waitFor();
  await page.setViewportSize(WIDE);
  await page.getByTestId('theme-toggle').click();
});

test('no script errors on any screen', () => {
  assert.deepEqual(pageErrors, []);
});
