// The built interface stays small, and works without the internet: nothing it loads comes
// from another host.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { gzipSync } from 'node:zlib';
import { BUILD } from './harness.mjs';

const STATIC = join(BUILD, 'static');

test('the whole bundle is at most 300 KB gzipped', () => {
  const files = ['index.html', ...readdirSync(join(STATIC, 'assets')).map((f) => join('assets', f))];
  const total = files.reduce((sum, f) => sum + gzipSync(readFileSync(join(STATIC, f))).length, 0);
  assert.ok(total <= 300 * 1024, `${(total / 1024).toFixed(1)} KB gzipped`);
});

test('no file refers to another host', () => {
  const files = ['index.html', ...readdirSync(join(STATIC, 'assets')).map((f) => join('assets', f))];
  for (const f of files) {
    const text = readFileSync(join(STATIC, f), 'utf8');
    // Loads by the page itself: script and style sources, imports, fonts.
    assert.doesNotMatch(text, /(src|href)=["']https?:\/\//, f);
    assert.doesNotMatch(text, /@import\s+url\(["']?https?:/, f);
    assert.doesNotMatch(text, /url\(["']?https?:\/\/[^)]*\.(woff2?|ttf|otf)/, f);
  }
});
