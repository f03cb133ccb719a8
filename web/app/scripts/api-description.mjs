// The server's API description, from whichever source is at hand:
//   http://127.0.0.1:8000/openapi.json   a running server
//   openapi.json                         a saved copy
//   ../../build/tarnwick-console         the server binary: started on a free loopback port with
//                                        a throw-away HOME and no token, asked, then stopped
import { spawn } from 'node:child_process';
import { accessSync, closeSync, constants, existsSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const STARTUP_TIMEOUT_MS = 10_000;
const STOP_TIMEOUT_MS = 15_000;

function isExecutable(path) {
  try {
    accessSync(path, constants.X_OK);
    return !path.endsWith('.json');
  } catch {
    return false;
  }
}

function freeLoopbackPort() {
  return new Promise((done, fail) => {
    const probe = createServer();
    probe.once('error', fail);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => done(port));
    });
  });
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const exited = (child) => child.exitCode !== null || child.signalCode !== null;

async function waitUntilAnswering(base, child) {
  const deadline = Date.now() + STARTUP_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (exited(child)) throw new Error(`the server exited during start-up (${child.exitCode ?? child.signalCode})`);
    try {
      await fetch(`${base}/health`);
      return;
    } catch {
      await sleep(20);
    }
  }
  throw new Error(`the server did not answer within ${STARTUP_TIMEOUT_MS / 1000} s`);
}

function stop(child) {
  if (exited(child)) return Promise.resolve();
  return new Promise((done) => {
    const killer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
    child.once('exit', () => {
      clearTimeout(killer);
      done();
    });
    child.kill('SIGTERM');
  });
}

async function fromBinary(binary) {
  const temp = mkdtempSync(join(tmpdir(), 'tc-api-types-'));
  const logPath = join(temp, 'server.log');
  let child;
  try {
    const port = await freeLoopbackPort();
    const base = `http://127.0.0.1:${port}`;
    const logFd = openSync(logPath, 'w');
    // Only what the server needs: an inherited token or configuration path would change or
    // touch the operator's set-up.
    child = spawn(binary, [], {
      env: {
        HOME: join(temp, 'home'),
        PATH: process.env.PATH ?? '/usr/local/bin:/usr/bin:/bin',
        APP_PORT: String(port),
        TARNWICK_CONF_BACKUP_DIR: join(temp, 'backup'),
        no_proxy: '*',
      },
      stdio: ['ignore', logFd, logFd],
    });
    closeSync(logFd);
    await waitUntilAnswering(base, child);
    return await fromAddress(`${base}/openapi.json`);
  } catch (error) {
    let log = '';
    try {
      log = readFileSync(logPath, 'utf8');
    } catch {
      // no log was written
    }
    throw new Error(`${error.message}${log ? `\n--- server log ---\n${log}--- end of log ---` : ''}`);
  } finally {
    if (child) await stop(child);
    rmSync(temp, { recursive: true, force: true });
  }
}

async function fromAddress(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`GET ${url} answered ${response.status}`);
  return response.json();
}

export async function loadDescription(source) {
  if (/^https?:\/\//.test(source)) return fromAddress(source);
  const path = resolve(source);
  if (!existsSync(path)) throw new Error(`no server binary or saved description at ${path}`);
  if (isExecutable(path)) return fromBinary(path);
  return JSON.parse(readFileSync(path, 'utf8'));
}
