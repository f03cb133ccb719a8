// Starts the server binary on a free loopback port with a temporary HOME, fetches the API
// description it publishes and validates it against the OpenAPI schema (3.1 included).
//
// Usage: node validate.mjs [path/to/tarnwick-console]
//        (or TARNWICK_CONSOLE_BIN=path node validate.mjs)
// Prints one summary line, "openapi: N passed, M failed"; exits non-zero on any failure.
import { spawn } from 'node:child_process';
import { mkdtempSync, openSync, closeSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import SwaggerParser from '@apidevtools/swagger-parser';

const STARTUP_TIMEOUT_MS = 10_000;
const STOP_TIMEOUT_MS = 15_000;

function freeLoopbackPort() {
  return new Promise((resolvePort, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolvePort(port));
    });
  });
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function waitUntilAnswering(base, child) {
  const deadline = Date.now() + STARTUP_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`server exited during start-up (${child.exitCode ?? child.signalCode})`);
    }
    try {
      await fetch(`${base}/health`);
      return;
    } catch {
      await sleep(20);
    }
  }
  throw new Error(`server did not answer within ${STARTUP_TIMEOUT_MS / 1000} s`);
}

function stopServer(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    const killer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
    child.once('exit', () => {
      clearTimeout(killer);
      done();
    });
    child.kill('SIGTERM');
  });
}

async function main() {
  const binary = resolve(process.argv[2] ?? process.env.TARNWICK_CONSOLE_BIN ?? '');
  if (!process.argv[2] && !process.env.TARNWICK_CONSOLE_BIN) {
    throw new Error('give the server binary as the first argument or in TARNWICK_CONSOLE_BIN');
  }
  if (!existsSync(binary)) throw new Error(`no server binary at ${binary}`);

  const temp = mkdtempSync(join(tmpdir(), 'tc-openapi-'));
  const logPath = join(temp, 'server.log');
  const results = [];
  let child;
  try {
    const home = join(temp, 'home');
    const port = await freeLoopbackPort();
    const base = `http://127.0.0.1:${port}`;
    const logFd = openSync(logPath, 'w');
    child = spawn(binary, [], {
      env: {
        HOME: home,
        PATH: process.env.PATH ?? '/usr/local/bin:/usr/bin:/bin',
        APP_PORT: String(port),
        TARNWICK_CONF_BACKUP_DIR: join(temp, 'backup'),
        no_proxy: '*',
      },
      stdio: ['ignore', logFd, logFd],
    });
    closeSync(logFd);
    await waitUntilAnswering(base, child);

    const response = await fetch(`${base}/openapi.json`);
    if (!response.ok) throw new Error(`GET /openapi.json answered ${response.status}`);
    const document = await response.json();

    try {
      // validate() dereferences in place; keep the fetched document intact for messages.
      await SwaggerParser.validate(structuredClone(document));
      if (!String(document.openapi).startsWith('3.1.')) {
        throw new Error(`expected an OpenAPI 3.1 document, got "${document.openapi}"`);
      }
      results.push({ name: 'description validates', ok: true });
    } catch (error) {
      results.push({ name: 'description validates', ok: false, error });
    }
  } finally {
    if (child) await stopServer(child);
    const failed = results.filter((r) => !r.ok);
    for (const r of failed) console.error(`FAIL ${r.name}: ${r.error?.message ?? r.error}`);
    if (failed.length > 0 || results.length === 0) {
      try {
        console.error(`--- server log ---\n${readFileSync(logPath, 'utf8')}--- end of log ---`);
      } catch {
        // no log was written
      }
    }
    rmSync(temp, { recursive: true, force: true });
  }
  const passed = results.filter((r) => r.ok).length;
  console.log(`openapi: ${passed} passed, ${results.length - passed} failed`);
  return results.length > 0 && passed === results.length;
}

main().then(
  (ok) => process.exit(ok ? 0 : 1),
  (error) => {
    console.error(`openapi: ${error.message}`);
    console.log('openapi: 0 passed, 1 failed');
    process.exit(1);
  },
);
