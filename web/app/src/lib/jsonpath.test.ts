import { describe, expect, it } from 'vitest';
import { checkJson, parseNormalizedPath, pathToExpression, utf8OffsetToIndex } from './jsonpath';

describe('parseNormalizedPath', () => {
  it.each<[string, Array<string | number>]>([
    ['$', []],
    ["$['agents']['defaults'][0]", ['agents', 'defaults', 0]],
    ["$['list'][10][0]['x']", ['list', 10, 0, 'x']],
    ["$['0']", ['0']],
    ["$['']", ['']],
    ["$['it\\'s']", ["it's"]],
    ["$['back\\\\slash']", ['back\\slash']],
    ["$['a]b'][1]", ['a]b', 1]],
    ["$['[\\'x\\']']", ["['x']"]],
    ["$['tab\\tline\\nfeed\\rcr\\bbs\\fff']", ['tab\tline\nfeed\rcr\bbs\fff']],
    ["$['nul\\u0000\\u001f\\u000B']", ['nul\u0000\u001f\u000b']],
    ["$['名前']['ключ']['😀']", ['名前', 'ключ', '😀']],
    ['$[\'say "hi"\']', ['say "hi"']],
    ["$[9007199254740991]", [9007199254740991]],
  ])('%s', (text, expected) => {
    expect(parseNormalizedPath(text)).toEqual(expected);
  });

  it.each([
    '',
    'agents',
    "$.agents",
    '$["agents"]',
    "$[ 'agents']",
    "$['agents' ]",
    "$['agents']x",
    "$['agents'",
    "$['agents]",
    '$[01]',
    '$[-1]',
    '$[1.5]',
    '$[*]',
    '$[]',
    '$[',
    "$['a\\x']",
    "$['a\\u00g0']",
    "$['a\\u00']",
    "$['a\\",
    "$['raw\nnewline']",
    '$[9007199254740993]',
    '$[123456789012345678901234567890]',
    "$$['a']",
  ])('refuses %j', (text) => {
    expect(parseNormalizedPath(text)).toBeNull();
  });
});

describe('utf8OffsetToIndex', () => {
  it.each<[string, number, number]>([
    ['$.a', 0, 0],
    ['$.a', 2, 2],
    ['$.a', 3, 3], // the end of the text
    ['$.a', 99, 3],
    ['$.é?', 2, 2], // é is two bytes: offsets 2 and 3 are both in it
    ['$.é?', 3, 2],
    ['$.é?', 4, 3],
    ['$.名?', 5, 3],
    ['$.😀?', 6, 4], // a surrogate pair: four bytes, two units
  ])('%j at byte %i is index %i', (text, offset, index) => {
    expect(utf8OffsetToIndex(text, offset)).toBe(index);
  });
});

describe('pathToExpression', () => {
  it.each<[Array<string | number>, string]>([
    [[], '$'],
    [['agents', 'defaults', 0, 'x_1'], '$.agents.defaults[0].x_1'],
    [['odd key]', "it's", 'back\\slash'], "$['odd key]']['it\\'s']['back\\\\slash']"],
    [['1st', '名前'], "$['1st']['名前']"],
    [['line\nfeed\u0001'], "$['line\\u000afeed\\u0001']"],
  ])('%j', (path, expression) => {
    expect(pathToExpression(path)).toBe(expression);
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
