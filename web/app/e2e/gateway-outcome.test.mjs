// The Gateway screen in a real browser against the real server and the stand-in gateway: a
// doctor run that exits non-zero is titled as a failure with its exit status and standard
// error, and its "fixed" lines are not presented as fixed issues.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { openSignedIn, screenshots } from './harness.mjs';

const TOKEN = 'e2e-gateway-token-91bd';
let home;
let page;
let pageErrors;
let close;

/** Settings of the stand-in gateway, read at each of its runs (stand-ins/gateway/bin/stand-in-common.sh). */
function standIn(lines) {
  const dir = join(home, '.tarnwick-stand-in');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'control'), lines.map((l) => `${l}\n`).join(''));
}

before(async () => {
  ({ home, page, pageErrors, close } = await openSignedIn({
    token: TOKEN,
    signIn: 'session',
    path: '/gateway',
    ready: (p) => p.getByRole('heading', { level: 1, name: 'Gateway' }).waitFor(),
  }));
});

after(() => close?.());

// The commands that change the gateway ask first; a health check does not.
const QUESTIONS = { start: 'Start the gateway?', doctor: 'Run the doctor?' };

async function run(op) {
  const answered = page.waitForResponse((r) => r.url().endsWith(`/api/process/${op}`));
  await page.getByTestId(`gateway-${op}`).click();
  if (QUESTIONS[op]) {
    const dialog = page.getByTestId('confirm');
    assert.equal(await dialog.locator('h2').innerText(), QUESTIONS[op]);
    await dialog.getByTestId('confirm-ok').click();
  }
  const answer = await (await answered).json();
  const result = page.getByTestId('gateway-result');
  await result.waitFor();
  return { answer, result };
}

test('a doctor run that fails is titled a failure, with its exit status and standard error', async () => {
  standIn(['TARNWICK_STANDIN_DOCTOR_EXIT=3', 'TARNWICK_STANDIN_DOCTOR_STDERR=doctor: the session store is locked\\n']);
  const { answer, result } = await run('doctor');
  await page.locator('[data-testid="gateway-result"][data-outcome="failed"]').waitFor();
  assert.equal(answer.error, 'doctor: the session store is locked\n');
  assert.equal(await result.getAttribute('data-outcome'), 'failed');
  const title = await result.getByTestId('gateway-result-title').innerText();
  assert.match(title, /^Doctor \(repair\): failed/);
  assert.doesNotMatch(title, /executed|succeeded/);
  // The exit status as the answer gives it; an answer without one says only that it was not zero.
  const status = await result.getByTestId('exit-status').innerText();
  assert.equal(status, typeof answer.exit_status === 'number' ? String(answer.exit_status) : 'not zero');
  if (typeof answer.exit_status === 'number') assert.match(title, / with exit status 3$/);
  assert.equal((await result.getByTestId('stderr').innerText()).trim(), 'doctor: the session store is locked');
  // The stand-in still printed its "Fixed: ..." lines: a failed run lists none as fixed.
  assert.ok(answer.fixed_issues.length > 0);
  assert.equal(await result.getByRole('heading', { name: 'Fixed issues' }).count(), 0);
  assert.match(await page.getByTestId('toast-error').last().innerText(), /Doctor \(repair\): failed/);
  await screenshots(page, '07-gateway-doctor-failed');
});

test('the same run without the failure is titled a success, with its fixed issues', async () => {
  standIn([]);
  const { result } = await run('doctor');
  await page.locator('[data-testid="gateway-result"][data-outcome="succeeded"]').waitFor();
  assert.equal(await result.getByTestId('gateway-result-title').innerText(), 'Doctor (repair): succeeded');
  assert.equal(await result.getByRole('heading', { name: 'Fixed issues' }).count(), 1);
  assert.equal(await result.getByTestId('gateway-failure').count(), 0);
});

test('a health check of a stopped gateway is not called healthy', async () => {
  standIn([]);
  const stopped = await run('status');
  assert.equal(stopped.answer.healthy, false);
  await page.locator('[data-testid="gateway-result"][data-outcome="failed"]').waitFor();
  assert.match(await stopped.result.getByTestId('gateway-result-title').innerText(), /^Check health: failed/);
  await run('start');
  await page.getByTestId('gateway-result-title').filter({ hasText: 'Start: succeeded' }).waitFor();
  const started = await run('status');
  assert.equal(started.answer.healthy, true);
  await page.getByTestId('gateway-result-title').filter({ hasText: 'Check health: healthy' }).waitFor();
  assert.equal(await started.result.getAttribute('data-outcome'), 'succeeded');
  assert.deepEqual(pageErrors, []);
});
