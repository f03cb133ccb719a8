// Starts the real server on a free loopback port with a temporary home holding the stand-in
// gateway (and the stand-in provider, when it is built), and a headless Debian chromium.
import { spawn } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';

export const ROOT = resolve(import.meta.dirname, '../../..');
export const BUILD = resolve(process.env.TC_BUILD_DIR ?? join(ROOT, 'build'));

export function freePort() {
  return new Promise((done, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => done(port));
    });
  });
}

async function waitFor(url, child, ms = 20000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error(`the process ended early (exit ${child.exitCode}): ${url}`);
    try {
      const r = await fetch(url);
      if (r.status < 500) return;
    } catch {
      /* not listening yet */
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`no answer from ${url} within ${ms} ms`);
}

export const SEED_CONFIG = {
  gateway: { port: 18789, mode: 'local', bind: 'loopback' },
  agents: {
    defaults: {
      model: { primary: 'vorqa/GLM-4.7-Flash' },
      workspace: '~/tarnwick-workspace',
      maxConcurrent: 4,
    },
  },
  channels: {
    feishu: { enabled: true, appId: 'cli_a1b2c3', appSecret: 'feishu-secret-value', domain: 'lark' },
  },
  tools: { web: { search: { enabled: true } } },
  // Two models of the provider, as a refresh of the catalogue leaves them.
  models: {
    providers: {
      vorqa: {
        api: 'openai-completions',
        models: [
          { id: 'GLM-4.7-Flash', name: 'GLM-4.7-Flash', input: ['text'], contextWindow: 200000, maxTokens: 16384 },
          { id: 'Kimi-K2.5', name: 'Kimi K2.5', input: ['text', 'image'], reasoning: true, contextWindow: 256000, maxTokens: 32768 },
        ],
      },
    },
  },
};

/** A temporary home with the stand-ins and a small tarnwick.json. */
export function makeHome(config = SEED_CONFIG) {
  const home = mkdtempSync(join(tmpdir(), 'tc-web-'));
  const bin = join(home, '.npm-global', 'bin');
  mkdirSync(bin, { recursive: true });
  for (const name of readdirSync(join(ROOT, 'stand-ins', 'gateway', 'bin'))) {
    cpSync(join(ROOT, 'stand-ins', 'gateway', 'bin', name), join(bin, name));
  }
  mkdirSync(join(home, '.tarnwick'), { recursive: true });
  writeFileSync(join(home, '.tarnwick', 'tarnwick.json'), JSON.stringify(config, null, 2));
  return home;
}

/** The stand-in provider, when it has been built: its base URL, and a stop function. */
export async function startProvider() {
  const binary = join(BUILD, 'stand-in-provider');
  if (!existsSync(binary)) return null;
  // --port 0: it takes a free port and prints it alone on its first line.
  const child = spawn(binary, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((done, fail) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n');
      if (line.length > 1) done(Number(line[0].trim()));
    });
    child.once('exit', (code) => fail(new Error(`stand-in-provider ended (exit ${code})`)));
  });
  child.stdout.resume();
  const url = `http://127.0.0.1:${port}`;
  return { url, stop: () => child.kill('SIGTERM') };
}

/** `https`: the server makes its own certificate; `spki` is what the browser is told to trust. */
export async function startServer({ home, token, env = {}, https = false }) {
  const port = await freePort();
  const child = spawn(join(BUILD, 'tarnwick-console'), [], {
    env: {
      HOME: home,
      PATH: process.env.PATH,
      APP_PORT: String(port),
      APP_HOST: '127.0.0.1',
      no_proxy: '*',
      TARNWICK_CONF_BACKUP_DIR: join(home, 'backup'),
      TC_LOG_LEVEL: 'warning',
      TC_ACCESS_LOG: '0',
      ...(token ? { TARNWICK_CONSOLE_API_TOKEN: token } : {}),
      ...(https ? { TARNWICK_CONSOLE_TLS: 'self-signed' } : {}),
      ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => {
    log = (log + d).slice(-20000);
  });
  // A plain request on the TLS port is answered too (400), which is enough to know it listens.
  await waitFor(`http://127.0.0.1:${port}/health`, child);
  const url = `${https ? 'https' : 'http'}://127.0.0.1:${port}`;
  return {
    url,
    port,
    spki: https ? spkiHash(join(home, '.tarnwick', 'console-tls', 'certificate.pem')) : null,
    log: () => log,
    stop: async () => {
      if (child.exitCode !== null) return;
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
    },
  };
}

/** The SHA-256 of a certificate's public key, as Chromium's trust flag wants it. */
function spkiHash(pemFile) {
  const der = new X509Certificate(readFileSync(pemFile)).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(der).digest('base64');
}

/** `spki`: a certificate key the browser trusts without a certificate authority. */
export async function launchBrowser({ spki } = {}) {
  const executablePath = process.env.CHROMIUM ?? '/usr/bin/chromium';
  return chromium.launch({
    executablePath,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-dev-shm-usage',
      ...(spki ? [`--ignore-certificate-errors-spki-list=${spki}`] : []),
    ],
  });
}

export const SCREENSHOTS = join(BUILD, 'screenshots');
export const WIDE = { width: 1280, height: 800 };
export const NARROW = { width: 390, height: 844 };

/** Saves the page wide and narrow: build/screenshots/<name>-wide.png and -narrow.png. */
export async function screenshots(page, name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  // From the top: the navigation stays in place while the page scrolls.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.setViewportSize(WIDE);
  await page.waitForTimeout(150);
  await page.screenshot({ path: join(SCREENSHOTS, `${name}-wide.png`), fullPage: true });
  await page.setViewportSize(NARROW);
  await page.waitForTimeout(250);
  await page.screenshot({ path: join(SCREENSHOTS, `${name}-narrow.png`), fullPage: true });
  await page.setViewportSize(WIDE);
  await page.waitForTimeout(100);
}

export function removeHome(home) {
  rmSync(home, { recursive: true, force: true });
}

/**
 * The start most browser tests share: a home holding `config` (`prepare(home)` adds to it), the
 * server with `token` and `env`, the browser and one page. `signIn` 'form' types the token on the
 * sign-in screen at `path`; 'session' leaves it in the tab's storage, as the sign-in screen does,
 * then opens `path`; false opens nothing. `watch(page)` runs before the first load, `ready` (a
 * test id, or a function of the page) waits for what the first test needs. `https`: the server
 * speaks TLS with its own certificate, which the browser trusts by its key. Whatever started is
 * stopped again by close(), also when the start fails half-way.
 */
export async function openSignedIn({
  token,
  viewport = WIDE,
  env = {},
  config = SEED_CONFIG,
  path = '/',
  signIn = 'form',
  prepare,
  watch,
  ready,
  pageOptions = {},
  https = false,
} = {}) {
  const opened = { home: null, server: null, browser: null, page: null, pageErrors: [] };
  opened.close = async () => {
    await opened.browser?.close();
    await opened.server?.stop();
    if (opened.home) removeHome(opened.home);
  };
  try {
    opened.home = makeHome(config);
    if (prepare) await prepare(opened.home);
    opened.server = await startServer({ home: opened.home, token, env, https });
    opened.browser = await launchBrowser({ spki: opened.server.spki });
    const page = await opened.browser.newPage({ viewport, ...pageOptions });
    opened.page = page;
    page.setDefaultTimeout(15000);
    page.on('pageerror', (e) => opened.pageErrors.push(String(e)));
    if (watch) await watch(page);
    const url = opened.server.url;
    if (signIn === 'form') {
      await page.goto(url + path);
      await page.getByLabel('Console token').fill(token);
      await page.getByRole('button', { name: 'Sign in' }).click();
    } else if (signIn === 'session') {
      await page.goto(url + '/');
      await page.evaluate((t) => sessionStorage.setItem('tc-token', t), token);
      if (path !== '/') await page.goto(url + path);
    }
    if (typeof ready === 'string') await page.getByTestId(ready).waitFor();
    else if (ready) await ready(page);
    return opened;
  } catch (e) {
    await opened.close().catch(() => {});
    throw e;
  }
}
