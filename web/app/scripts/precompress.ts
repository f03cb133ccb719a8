// Writes a brotli and a gzip copy beside each text file of the build (x.js.br, x.js.gz,
// index.html.br, ...), compressed once at the highest levels; the server sends a copy to a
// browser that takes it instead of compressing on every request. Node's own zlib only.
import { readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { brotliCompress, constants, gzip } from 'node:zlib';
import type { Plugin } from 'vite';

const COMPRESSIBLE = /\.(html|js|mjs|css|svg|json|txt|map|wasm|webmanifest)$/i;

const brotli = promisify(brotliCompress);
const gzipAsync = promisify(gzip);

async function writeCopies(file: string) {
  const original = await readFile(file);
  const copies: Array<[string, Promise<Buffer>]> = [
    [
      '.br',
      brotli(original, {
        params: {
          [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
          [constants.BROTLI_PARAM_MODE]: file.endsWith('.wasm') ? constants.BROTLI_MODE_GENERIC : constants.BROTLI_MODE_TEXT,
          [constants.BROTLI_PARAM_SIZE_HINT]: original.length,
        },
      }),
    ],
    ['.gz', gzipAsync(original, { level: constants.Z_BEST_COMPRESSION })],
  ];
  for (const [suffix, compressing] of copies) {
    const compressed = await compressing;
    // Written after the file, so never older than it; a copy that saves nothing is left out
    // (and one of an earlier build removed), and the file goes as it is.
    if (compressed.length < original.length) await writeFile(file + suffix, compressed);
    else await rm(file + suffix, { force: true });
  }
}

export function precompress(): Plugin {
  return {
    name: 'tc-precompress',
    apply: 'build',
    async writeBundle(options, bundle) {
      const dir = options.dir;
      if (!dir) return;
      const files = Object.keys(bundle).filter((name) => COMPRESSIBLE.test(name));
      await Promise.all(files.map((name) => writeCopies(join(dir, name))));
    },
  };
}
