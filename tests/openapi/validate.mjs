// Validates the API description the server publishes against the OpenAPI schema (3.1
// included). The server binary is started on a free loopback port with a temporary HOME by
// the interface's description loader, the one the API types check uses too.
//
// Usage: node validate.mjs [path/to/tarnwick-console]
//        (or TARNWICK_CONSOLE_BIN=path node validate.mjs)
// Prints one summary line, "openapi: N passed, M failed"; exits non-zero on any failure.
import { resolve } from 'node:path';
import SwaggerParser from '@apidevtools/swagger-parser';
import { loadDescription } from '../../web/app/scripts/api-description.mjs';

async function main() {
  const given = process.argv[2] ?? process.env.TARNWICK_CONSOLE_BIN;
  if (!given) throw new Error('give the server binary as the first argument or in TARNWICK_CONSOLE_BIN');
  const document = await loadDescription(resolve(given));
  try {
    // validate() dereferences in place; keep the fetched document intact for messages.
    await SwaggerParser.validate(structuredClone(document));
    if (!String(document.openapi).startsWith('3.1.')) {
      throw new Error(`expected an OpenAPI 3.1 document, got "${document.openapi}"`);
    }
  } catch (error) {
    console.error(`FAIL description validates: ${error.message}`);
    console.log('openapi: 0 passed, 1 failed');
    return false;
  }
  console.log('openapi: 1 passed, 0 failed');
  return true;
}

main().then(
  (ok) => process.exit(ok ? 0 : 1),
  (error) => {
    console.error(`openapi: ${error.message}`);
    console.log('openapi: 0 passed, 1 failed');
    process.exit(1);
  },
);
