// Fails when src/api/types.gen.ts is not what the server's description renders to, so that
// a record changed on the server cannot leave the interface typed by the old one.
//   node scripts/check-api-types.mjs ../../build/tarnwick-console
// Takes the same sources as gen-api-types.mjs. The last line is the verdict.
import { readFile } from 'node:fs/promises';
import { relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadDescription } from './api-description.mjs';
import { declarationDrift, renderApiTypes, TYPES_FILE } from './render-api-types.mjs';

const source = process.argv[2];
if (!source) {
  console.error('usage: node scripts/check-api-types.mjs <server binary | description URL | saved description>');
  process.exit(2);
}

try {
  const fresh = renderApiTypes(await loadDescription(source));
  const committed = await readFile(TYPES_FILE, 'utf8').catch(() => '');
  if (fresh === committed) {
    console.log('api-types: src/api/types.gen.ts matches the server\'s description');
    process.exit(0);
  }
  const drift = declarationDrift(committed, fresh);
  for (const [what, names] of Object.entries(drift)) {
    if (names.length) console.error(`  ${what} on the server: ${names.join(', ')}`);
  }
  // Paths as seen from web/app, where npm runs the generator.
  const appDir = fileURLToPath(new URL('..', import.meta.url));
  const from = /^https?:\/\//.test(source) ? source : relative(appDir, resolve(source));
  const here = relative(process.cwd(), appDir);
  const command = `npm run gen:api -- ${from}`;
  console.error(`Regenerate and commit it: ${here ? `(cd ${here} && ${command})` : command}`);
  console.log('api-types: src/api/types.gen.ts differs from the server\'s description');
  process.exit(1);
} catch (error) {
  console.error(error.message);
  console.log('api-types: could not read the server\'s description');
  process.exit(1);
}
