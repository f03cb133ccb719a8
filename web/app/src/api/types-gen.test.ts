import { describe, expect, it } from 'vitest';
import { declarationDrift, renderApiTypes } from '../../scripts/render-api-types.mjs';

type Description = { components: { schemas: Record<string, any> }; paths: unknown };

const description = (extra: Record<string, unknown> = {}): Description => ({
  components: {
    schemas: {
      PingRequest: {
        type: 'object',
        properties: { name: { type: 'string' }, count: { type: 'integer', default: 1 } },
        required: ['name'],
      },
      PingResponse: {
        type: 'object',
        description: 'The answer',
        properties: {
          count: { type: 'integer', default: 1 },
          note: { anyOf: [{ type: 'string' }, { type: 'null' }] },
        },
      },
      ...extra,
    },
  },
  paths: { '/api/ping': { post: { operationId: 'ping' } } },
});

describe('the API types rendered from the description', () => {
  it('lets a request leave out what has a default, while an answer always carries it', () => {
    const text = renderApiTypes(description());
    expect(text).toContain('export interface PingRequest {\n  "name": string;\n  "count"?: number;\n}');
    expect(text).toContain('/** The answer */\nexport interface PingResponse {\n  "count": number;\n  "note"?: string | null;\n}');
    expect(text).toContain("  ping: { method: 'POST', path: '/api/ping' },");
  });

  it('names the records that drift, and none when the renderings agree', () => {
    const before = renderApiTypes(description({ Gone: { type: 'object', properties: {} } }));
    const after = description();
    after.components.schemas.PingResponse.properties.count = { type: 'string', default: '1' };
    after.components.schemas.Added = { type: 'object', properties: {} };
    expect(declarationDrift(before, renderApiTypes(after))).toEqual({
      added: ['Added'],
      removed: ['Gone'],
      changed: ['PingResponse'],
    });
    expect(declarationDrift(before, before)).toEqual({ added: [], removed: [], changed: [] });
  });
});
