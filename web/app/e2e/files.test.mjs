// The Files screen in a real browser against the real server, on a temporary home holding a
// few projects, the protected start files and tool folders, the workspace link and a folder of
// sixty files: what the operator does, checked on the page and on the disk.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, symlinkSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { NARROW, openSignedIn, screenshots, WIDE } from './harness.mjs';

const TOKEN = 'e2e-files-token-51c9';
let home;
let server;
let page;
let close;
let hasFileEndpoints = false;
let pageErrors;
const requestedUrls = [];

function seed(h) {
  writeFileSync(join(h, '.bashrc'), '# the shell start file\n');
  writeFileSync(join(h, '.profile'), '# the login start file\n');
  mkdirSync(join(h, '.nvm', 'versions'), { recursive: true });
  mkdirSync(join(h, 'tarnwick-workspace', 'memory'), { recursive: true });
  symlinkSync('tarnwick-workspace', join(h, 'workspace'));
  mkdirSync(join(h, 'projects', 'site'), { recursive: true });
  writeFileSync(join(h, 'projects', 'notes.txt'), 'Things to remember\n');
  writeFileSync(join(h, 'projects', 'site', 'index.html'), '<h1>Hello</h1>\n');
  writeFileSync(join(h, 'projects', '.env'), 'SECRET=1\n');
  symlinkSync('projects/notes.txt', join(h, 'latest-notes'));
  writeFileSync(join(h, 'a rather long file name that has to wrap on a phone screen, version 2.txt'), 'x'.repeat(4096));
  mkdirSync(join(h, 'many'));
  for (let i = 1; i <= 60; i++) writeFileSync(join(h, 'many', `file-${String(i).padStart(2, '0')}.log`), `line ${i}\n`);
}

before(async () => {
  ({ home, server, page, pageErrors, close } = await openSignedIn({
    token: TOKEN,
    signIn: 'session',
    prepare: seed,
    pageOptions: { acceptDownloads: true },
    watch: (p) => p.on('request', (r) => requestedUrls.push(r.url())),
  }));
  const doc = await (await fetch(`${server.url}/openapi.json`)).json();
  hasFileEndpoints = '/api/files/list' in (doc.paths ?? {});
});

after(() => close?.());

const rows = () => page.getByTestId('file-row');
const row = (name) => page.locator(`[data-testid="file-row"][data-name="${name}"]`);

async function openFiles(t) {
  if (!hasFileEndpoints) {
    t.skip('the server has no file endpoints yet');
    return false;
  }
  await page.goto(server.url + '/files');
  await page.getByRole('heading', { level: 1, name: 'Files' }).waitFor();
  await rows().first().waitFor();
  return true;
}

async function openFolder(name) {
  await row(name).getByTestId('file-name').click();
  await page.getByTestId('files-where').filter({ hasText: name }).waitFor();
  await rows().first().waitFor();
}

async function action(name, testId) {
  await row(name).getByTestId('file-actions').click();
  await page.getByRole('menu').getByTestId(testId).click();
}

async function toastText(kind) {
  const t = page.getByTestId(`toast-${kind}`).last();
  await t.waitFor();
  return t.innerText();
}

async function dismissToasts() {
  // A toast may go by itself (or with the one above it) between the listing and the click: a short
  // click time-out, so a vanished button costs no default wait.
  for (const b of await page.getByRole('button', { name: 'Dismiss', exact: true }).all()) await b.click({ timeout: 500 }).catch(() => {});
}

async function names() {
  return page.getByTestId('file-row').evaluateAll((list) => list.map((r) => r.dataset.name));
}

test('the home folder: folders first, hidden files on request, protected entries locked, links with their targets', async (t) => {
  if (!(await openFiles(t))) return;
  const shown = await names();
  // Folders first, then files, each by name; .tarnwick is shown, other hidden entries are not.
  const seeded = ['.tarnwick', 'many', 'projects', 'tarnwick-workspace', 'workspace', 'a rather long file name that has to wrap on a phone screen, version 2.txt', 'latest-notes'];
  assert.deepEqual(shown.filter((n) => seeded.includes(n)), seeded);
  assert.ok(!shown.includes('.bashrc'));
  assert.match(await row('workspace').getByTestId('link-target').innerText(), /tarnwick-workspace/);
  assert.match(await row('latest-notes').getByTestId('link-target').innerText(), /projects\/notes\.txt/);
  await row('workspace').getByTestId('protected').waitFor();

  await page.getByTestId('show-tarnwick').uncheck();
  await page.waitForFunction(() => !document.querySelector('[data-name=".tarnwick"]'));
  await page.getByTestId('show-hidden').check();
  await row('.bashrc').waitFor();
  await row('.nvm').getByTestId('protected').waitFor();
  await row('.bashrc').getByTestId('protected').waitFor();
  assert.equal(await row('.bashrc').getByRole('checkbox').isDisabled(), true);
  await screenshots(page, '10-files-protected');
  await row('.bashrc').getByTestId('file-actions').click();
  const menu = page.getByRole('menu');
  assert.equal(await menu.getByTestId('action-delete').isDisabled(), true);
  assert.equal(await menu.getByTestId('action-move').isDisabled(), true);
  assert.equal(await menu.getByTestId('action-permissions').isDisabled(), true);
  assert.equal(await menu.getByTestId('action-copy').isDisabled(), false);
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });
  // Inside a protected folder nothing can be uploaded or created.
  await openFolder('.nvm');
  assert.equal(await page.getByTestId('upload').isDisabled(), true);
  assert.equal(await page.getByTestId('new-folder').isDisabled(), true);
  await page.getByRole('navigation', { name: 'Folder path' }).getByRole('link', { name: 'Home' }).click();
  await row('projects').waitFor();
  await page.getByTestId('show-hidden').uncheck();
  await page.getByTestId('show-tarnwick').check();
  await page.waitForFunction(() => !document.querySelector('[data-name=".bashrc"]'));
});

test('upload a file, see it listed, download it with the same bytes', async (t) => {
  if (!(await openFiles(t))) return;
  await openFolder('projects');
  const bytes = randomBytes(300 * 1024);
  await page.getByTestId('upload-input').setInputFiles({ name: 'data ü.bin', mimeType: 'application/octet-stream', buffer: bytes });
  await row('data ü.bin').waitFor();
  assert.match(await toastText('ok'), /File uploaded successfully: ~\/projects\/data ü\.bin/);
  assert.deepEqual(readFileSync(join(home, 'projects', 'data ü.bin')), bytes);
  assert.match(await row('data ü.bin').innerText(), /300\.0 KiB/);
  await dismissToasts();

  const [download] = await Promise.all([page.waitForEvent('download'), action('data ü.bin', 'action-download')]);
  assert.equal(download.suggestedFilename(), 'data ü.bin');
  assert.deepEqual(readFileSync(await download.path()), bytes);
  // The token travels in a header only: no address the page asked for carries it.
  assert.ok(requestedUrls.every((u) => !u.includes(TOKEN)), 'no address holds the token');
  assert.ok(!(await page.evaluate(() => location.href)).includes(TOKEN));

  // Dropped on the listing, two files go up in turn.
  const transfer = await page.evaluateHandle(() => {
    const d = new DataTransfer();
    d.items.add(new File(['first dropped'], 'dropped-1.txt', { type: 'text/plain' }));
    d.items.add(new File(['second dropped'], 'dropped-2.txt', { type: 'text/plain' }));
    return d;
  });
  await page.getByTestId('files-drop').dispatchEvent('dragenter', { dataTransfer: transfer });
  await page.getByTestId('files-drop').dispatchEvent('drop', { dataTransfer: transfer });
  await row('dropped-2.txt').waitFor();
  await row('dropped-1.txt').waitFor();
  assert.equal(readFileSync(join(home, 'projects', 'dropped-2.txt'), 'utf8'), 'second dropped');
  await dismissToasts();
});

test('an upload shows its progress and can be cancelled', async (t) => {
  if (!(await openFiles(t))) return;
  await openFolder('projects');
  // A slow line, so that the upload is still under way when it is cancelled.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 128 * 1024 });
  try {
    await page.getByTestId('upload-input').setInputFiles({ name: 'big.bin', mimeType: 'application/octet-stream', buffer: randomBytes(2 * 1024 * 1024) });
    const item = page.locator('[data-testid="transfer"]', { hasText: 'big.bin' });
    await page.locator('[data-testid="transfer"][data-state="running"]', { hasText: 'big.bin' }).waitFor();
    // Some of it has gone up: the bar and the figures move.
    await item.getByTestId('transfer-state').filter({ hasText: /^[1-9]\d* % · / }).waitFor();
    await item.getByTestId('transfer-cancel').click();
    await page.locator('[data-testid="transfer"][data-state="cancelled"]', { hasText: 'big.bin' }).waitFor();
    assert.equal(await item.getByTestId('transfer-state').innerText(), 'Cancelled');
  } finally {
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  }
  await page.waitForTimeout(300);
  assert.equal(existsSync(join(home, 'projects', 'big.bin')), false);
});

test('a refused move shows the server’s text', async (t) => {
  if (!(await openFiles(t))) return;
  await openFolder('projects');
  await action('notes.txt', 'action-move');
  const dialog = page.getByTestId('move-dialog');
  await dialog.waitFor();
  assert.equal(await dialog.getByTestId('prompt-input').inputValue(), 'projects/notes.txt');
  await dialog.getByTestId('prompt-input').fill('.nvm/notes.txt');
  await dialog.getByTestId('prompt-ok').click();
  await dialog.getByTestId('prompt-error').filter({ hasText: 'Cannot move files to protected directory' }).waitFor();
  assert.match(await toastText('error'), /Cannot move files to protected directory/);
  await screenshots(page, '10-files-refused');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.ok(existsSync(join(home, 'projects', 'notes.txt')));
  await dismissToasts();
});

test('new folder, rename, copy and permissions', async (t) => {
  if (!(await openFiles(t))) return;
  await openFolder('projects');
  await page.getByTestId('new-folder').click();
  await page.getByTestId('mkdir-dialog').getByTestId('prompt-input').fill('archive/2026');
  await page.getByTestId('mkdir-dialog').getByTestId('prompt-ok').click();
  assert.match(await toastText('ok'), /Directory created successfully: ~\/projects\/archive\/2026/);
  await row('archive').waitFor();
  assert.ok(statSync(join(home, 'projects', 'archive', '2026')).isDirectory());
  await dismissToasts();

  await action('notes.txt', 'action-copy');
  await page.getByTestId('copy-dialog').getByTestId('prompt-ok').click();
  await row('notes copy.txt').waitFor();
  assert.equal(readFileSync(join(home, 'projects', 'notes copy.txt'), 'utf8'), 'Things to remember\n');
  await dismissToasts();

  // The name is selected in the path: typing replaces it alone.
  await action('notes copy.txt', 'action-move');
  await page.waitForFunction(() => document.activeElement?.dataset.testid === 'prompt-input');
  await page.keyboard.type('todo.txt');
  assert.equal(await page.getByTestId('move-dialog').getByTestId('prompt-input').inputValue(), 'projects/todo.txt');
  await page.keyboard.press('Enter');
  await row('todo.txt').waitFor();
  assert.ok(existsSync(join(home, 'projects', 'todo.txt')));
  assert.ok(!existsSync(join(home, 'projects', 'notes copy.txt')));
  await dismissToasts();

  await action('todo.txt', 'action-permissions');
  const dialog = page.getByTestId('permissions-dialog');
  const current = (statSync(join(home, 'projects', 'todo.txt')).mode & 0o777).toString(8);
  assert.equal(await dialog.getByTestId('prompt-input').inputValue(), current);
  await dialog.getByTestId('prompt-input').fill('9x');
  assert.equal(await dialog.getByTestId('prompt-ok').isDisabled(), true);
  await dialog.getByTestId('prompt-input').fill('600');
  await dialog.getByText('rw-------').waitFor();
  await dialog.getByTestId('prompt-ok').click();
  assert.match(await toastText('ok'), /Permissions updated successfully/);
  await row('todo.txt').filter({ hasText: '600' }).waitFor();
  assert.equal(statSync(join(home, 'projects', 'todo.txt')).mode & 0o777, 0o600);
  await dismissToasts();
});

test('a batch delete with one failure shows the summary with the failure', async (t) => {
  if (!(await openFiles(t))) return;
  mkdirSync(join(home, 'scratch'));
  for (const n of ['keep.txt', 'old-1.txt', 'old-2.txt']) writeFileSync(join(home, 'scratch', n), n);
  await page.reload();
  await openFolder('scratch');
  await row('old-1.txt').getByRole('checkbox').check();
  await row('old-2.txt').getByRole('checkbox').check();
  assert.match(await page.getByTestId('batch-bar').innerText(), /2 selected/);
  await page.getByTestId('batch-delete').click();
  await page.getByTestId('confirm').waitFor();
  // Gone meanwhile, by another hand: its deletion fails.
  rmSync(join(home, 'scratch', 'old-2.txt'));
  await page.getByTestId('confirm-ok').click();
  const result = page.getByTestId('batch-result');
  await result.waitFor();
  const text = await result.innerText();
  assert.match(text, /Batch delete completed: 1 of 2 failed/);
  assert.match(text, /scratch\/old-2\.txt: /);
  assert.match(text, /Done: scratch\/old-1\.txt/);
  assert.match(await toastText('error'), /Batch delete completed\. 1 of 2 failed/);
  assert.ok(!existsSync(join(home, 'scratch', 'old-1.txt')));
  assert.deepEqual(await names(), ['keep.txt']);
  await dismissToasts();
  await screenshots(page, '10-files-batch');
});

test('a folder too large for an archive: the server’s text', async (t) => {
  if (!(await openFiles(t))) return;
  mkdirSync(join(home, 'large'));
  writeFileSync(join(home, 'large', 'sparse.img'), '');
  truncateSync(join(home, 'large', 'sparse.img'), 51 * 1024 * 1024); // sparse: no disk used
  await page.reload();
  await rows().first().waitFor();
  await action('large', 'action-zip');
  assert.match(await toastText('error'), /Directory size \(51\.0MB\) exceeds maximum allowed \(50MB\)/);
  await page.getByTestId('transfer').filter({ hasText: 'large.zip' }).getByText('Directory size (51.0MB)').waitFor();
  await dismissToasts();
  // A small folder arrives as <folder>.zip.
  const [download] = await Promise.all([page.waitForEvent('download'), action('projects', 'action-zip')]);
  assert.equal(download.suggestedFilename(), 'projects.zip');
  assert.equal(readFileSync(await download.path()).subarray(0, 2).toString(), 'PK');
  await page.getByRole('button', { name: 'Clear finished' }).click();
  rmSync(join(home, 'large'), { recursive: true });
});

test('pages of fifty, the keyboard, and the screen on a phone', async (t) => {
  if (!(await openFiles(t))) return;
  await openFolder('many');
  assert.equal(await page.getByTestId('page-info').innerText(), 'Page 1 of 2');
  assert.equal(await rows().count(), 50);
  await page.getByTestId('page-next').click();
  await page.getByTestId('page-info').filter({ hasText: 'Page 2 of 2' }).waitFor();
  assert.deepEqual((await names()).slice(0, 2), ['file-51.log', 'file-52.log']);
  assert.equal(await rows().count(), 10);
  // Back in the browser goes back up to the home folder.
  await page.goBack();
  await row('projects').waitFor();

  // The action menu by keyboard: opened with the arrow key, Escape gives the focus back.
  await row('projects').getByTestId('file-actions').focus();
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'menuitem');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Open');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Download as ZIP');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.activeElement?.dataset.testid === 'file-actions');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement?.textContent === 'Open');
  await page.keyboard.press('Enter');
  await page.getByTestId('files-where').filter({ hasText: 'projects' }).waitFor();
  await page.getByRole('navigation', { name: 'Folder path' }).getByRole('link', { name: 'Home' }).click();
  await row('projects').waitFor();

  await row('latest-notes').getByRole('checkbox').check();
  await screenshots(page, '10-files');
  // On a phone: nothing scrolls sideways, the rows stack, the action menu opens on screen.
  await page.setViewportSize(NARROW);
  await page.waitForTimeout(150);
  const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(widths[0] <= widths[1], `the page is ${widths[0]} px wide in a ${widths[1]} px window`);
  const longRow = row('a rather long file name that has to wrap on a phone screen, version 2.txt');
  await longRow.getByTestId('file-actions').click();
  const box = await page.getByRole('menu').boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= NARROW.width, 'the menu stays on screen');
  await page.keyboard.press('Escape');
  await page.setViewportSize(WIDE);
  await row('latest-notes').getByRole('checkbox').uncheck();
});

test('no script errors on the Files screen', () => {
  assert.deepEqual(pageErrors, []);
});
