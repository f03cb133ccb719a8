// The built interface stays small, and works without the internet: nothing it loads comes
// from another host. Its text files have brotli and gzip copies, and the first load, as the
// server sends it to a browser that takes them, stays within its budget.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { request } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { brotliDecompressSync, gunzipSync, gzipSync } from 'node:zlib';
import { BUILD, makeHome, removeHome, startServer } from './harness.mjs';

const STATIC = join(BUILD, 'static');
const COPY = /\.(br|gz)$/;
// index.html and the scripts and styles it loads before the sign-in screen shows.
const FIRST_LOAD_BUDGET = 20 * 1024;

/** index.html and the files under assets/, without the compressed copies. */
function builtFiles() {
  return ['index.html', ...readdirSync(join(STATIC, 'assets')).map((f) => join('assets', f))].filter((f) => !COPY.test(f));
}

let home;
let server;

before(async () => {
  home = makeHome();
  server = await startServer({ home });
});

after(async () => {
  await server?.stop();
  if (home) removeHome(home);
});

test('the whole bundle is at most 300 KB gzipped', () => {
  const total = builtFiles().reduce((sum, f) => sum + gzipSync(readFileSync(join(STATIC, f))).length, 0);
  assert.ok(total <= 300 * 1024, `${(total / 1024).toFixed(1)} KB gzipped`);
});

test('no file refers to another host', () => {
  for (const f of builtFiles()) {
    const text = readFileSync(join(STATIC, f), 'utf8');
    // Loads by the page itself: script and style sources, imports, fonts.
    assert.doesNotMatch(text, /(src|href)=["']https?:\/\//, f);
    assert.doesNotMatch(text, /@import\s+url\(["']?https?:/, f);
    assert.doesNotMatch(text, /url\(["']?https?:\/\/[^)]*\.(woff2?|ttf|otf)/, f);
  }
});

test('every script, style and page has brotli and gzip copies of the same bytes', () => {
  const texts = builtFiles().filter((f) => /\.(html|js|css)$/.test(f));
  assert.ok(texts.some((f) => f.endsWith('.js')) && texts.includes('index.html'));
  for (const f of texts) {
    const path = join(STATIC, f);
    const original = readFileSync(path);
    for (const [suffix, decompress] of [
      ['.br', brotliDecompressSync],
      ['.gz', gunzipSync],
    ]) {
      // A copy is left out only when it would save nothing (a tiny file).
      let copy;
      try {
        copy = readFileSync(path + suffix);
      } catch {
        assert.ok(original.length < 200, `${f}${suffix} is missing`);
        continue;
      }
      assert.ok(copy.length < original.length, `${f}${suffix} is not smaller`);
      assert.ok(decompress(copy).equals(original), `${f}${suffix} differs from ${f}`);
      assert.ok(statSync(path + suffix).mtimeMs >= statSync(path).mtimeMs, `${f}${suffix} is older than ${f}`);
    }
  }
});

/** One GET as a browser sends it, the body as it came over the wire (not decoded). */
function fetchRaw(path) {
  return new Promise((done, fail) => {
    const req = request(`${server.url}${path}`, { headers: { 'Accept-Encoding': 'br, gzip' } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => done({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', fail);
    });
    req.on('error', fail);
    req.end();
  });
}

function decoded({ headers, body }) {
  if (headers['content-encoding'] === 'br') return brotliDecompressSync(body);
  if (headers['content-encoding'] === 'gzip') return gunzipSync(body);
  return body;
}

test('the first load transfers at most 20 KB compressed', async (t) => {
  const loaded = new Map();
  const load = async (path) => {
    if (loaded.has(path)) return;
    const answer = await fetchRaw(path);
    assert.equal(answer.status, 200, path);
    assert.equal(answer.headers['content-encoding'], 'br', path);
    assert.equal(answer.headers.vary, 'Accept-Encoding', path);
    loaded.set(path, answer);
    const text = decoded(answer).toString('utf8');
    if (path.endsWith('.js')) {
      // Static imports load before the module runs; dynamic ones (the screens) wait.
      for (const m of text.matchAll(/\bimport\s*(?:[\w$*{}\s,]*?\s*from\s*)?["']\.\/([^"']+\.js)["']/g)) {
        await load(path.slice(0, path.lastIndexOf('/') + 1) + m[1]);
      }
    }
  };

  await load('/');
  const page = decoded(loaded.get('/')).toString('utf8');
  const linked = [
    ...page.matchAll(/<script[^>]*\bsrc="([^"]+)"/g),
    ...page.matchAll(/<link[^>]*\brel="(?:stylesheet|modulepreload)"[^>]*\bhref="([^"]+)"/g),
  ].map((m) => m[1]);
  assert.ok(linked.some((p) => p.endsWith('.js')) && linked.some((p) => p.endsWith('.css')), linked.join(', '));
  for (const path of linked) await load(path);

  let compressed = 0;
  let plain = 0;
  for (const [path, answer] of loaded) {
    compressed += answer.body.length;
    plain += decoded(answer).length;
    t.diagnostic(`${path}: ${answer.body.length} B br (${decoded(answer).length} B plain)`);
  }
  t.diagnostic(`first load: ${(compressed / 1024).toFixed(1)} KB br, ${(plain / 1024).toFixed(1)} KB plain, ${loaded.size} files`);
  assert.ok(compressed <= FIRST_LOAD_BUDGET, `${(compressed / 1024).toFixed(1)} KB compressed`);
});
