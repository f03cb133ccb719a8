import { describe, expect, it } from 'vitest';
import { checkJson, locate, pathToExpression } from './jsonpath';

const doc = {
  agents: { defaults: { model: { primary: 'vorqa/A', fallbacks: ['vorqa/B', 'vorqa/C'] } } },
  channels: { telegram: { botToken: 't' }, 'odd key]': { enabled: true } },
  list: [{ x: 1 }, { x: 2 }, { y: 3 }],
};

describe('locate', () => {
  it.each([
    ['$', [[]]],
    ['$.agents.defaults.model.primary', [['agents', 'defaults', 'model', 'primary']]],
    ["$['channels']['odd key]'].enabled", [['channels', 'odd key]', 'enabled']]],
    ['$.list[1].x', [['list', 1, 'x']]],
    ['$.list[-1]', [['list', 2]]],
    ['$.list[*].x', [['list', 0, 'x'], ['list', 1, 'x']]],
    ['$.list[0:2]', [['list', 0], ['list', 1]]],
    ['$.channels.*', [['channels', 'telegram'], ['channels', 'odd key]']]],
    ['$..x', [['list', 0, 'x'], ['list', 1, 'x']]],
    ['$.agents.defaults.model.fallbacks[0,1]', [['agents', 'defaults', 'model', 'fallbacks', 0], ['agents', 'defaults', 'model', 'fallbacks', 1]]],
    ['$.nothing.here', []],
  ])('%s', (expression, expected) => {
    expect(locate(expression, doc)).toEqual(expected);
  });

  it.each(['$.list[?(@.x > 1)]', 'agents.defaults', '$.a b', '$[', '$.list[1:2:0]'])('gives up on %s', (expression) => {
    expect(locate(expression, doc)).toBeNull();
  });

  it('writes locations back as expressions that locate them again', () => {
    for (const path of [['agents', 'defaults'], ['channels', 'odd key]', 'enabled'], ['list', 2, 'y'], ["it's"]]) {
      const expression = pathToExpression(path);
      expect(locate(expression, { agents: { defaults: 1 }, channels: { 'odd key]': { enabled: 1 } }, list: [0, 0, { y: 1 }], "it's": 1 })).toEqual([path]);
    }
  });
});

describe('checkJson', () => {
  it.each([['"text"', 'text'], ['42', 42], ['null', null], ['{"a": [1, true]}', { a: [1, true] }]])('accepts %s', (text, value) => {
    expect(checkJson(text)).toEqual({ ok: true, value });
  });
  it.each(['', 'text without quotes', '{"a": 1,}', "{'a': 1}"])('refuses %j with the reason', (text) => {
    const r = checkJson(text);
    expect(r.ok).toBe(false);
    expect((r as { message: string }).message.length).toBeGreaterThan(0);
  });
});
