// Writes src/api/types.gen.ts from the server's API description: one interface per record.
//   node scripts/gen-api-types.mjs ../../build/tarnwick-console          (the built server)
//   node scripts/gen-api-types.mjs http://127.0.0.1:8000/openapi.json   (a running server)
//   node scripts/gen-api-types.mjs openapi.json                          (a saved copy)
// The description is open: no token is needed.
import { writeFile } from 'node:fs/promises';
import { loadDescription } from './api-description.mjs';
import { renderApiTypes, TYPES_FILE } from './render-api-types.mjs';

const doc = await loadDescription(process.argv[2] ?? 'http://127.0.0.1:8000/openapi.json');
await writeFile(TYPES_FILE, renderApiTypes(doc));
console.log(`wrote src/api/types.gen.ts: ${Object.keys(doc.components?.schemas ?? {}).length} records`);
