import { describe, expect, it } from 'vitest';
import { collapsePrefixes, complaintText, humanLabel, jsonErrorText, parseJson } from './messages';

describe('labels', () => {
  it.each([
    ['botToken', 'Bot token'],
    ['dmHistoryLimit', 'DM history limit'],
    ['clientId', 'Client ID'],
    ['model_name', 'Model name'],
    ['fallback_model_names', 'Fallback model names'],
    ['apikey', 'API key'],
    ['VORQA_API_KEY', 'VORQA_API_KEY'],
  ])('%s reads "%s"', (name, label) => {
    expect(humanLabel(name)).toBe(label);
  });
});

describe('what a field allows, instead of the validator wording', () => {
  it.each([
    ['missing', { msg: 'Field required', type: 'missing' }, {}, 'Required'],
    ['a bound on a whole number', { msg: 'Input should be greater than or equal to 0' }, { kind: 'integer' as const, maximum: 1000 }, 'Must be a whole number from 0 to 1,000'],
    ['a lower bound alone', { msg: 'Input should be greater than or equal to 1', type: 'greater_than_equal', ctx: { ge: 1 } }, {}, 'Must be 1 or more'],
    ['an upper bound of a whole number', { msg: 'Input should be less than or equal to 100', type: 'less_than_equal' }, { kind: 'integer' as const }, 'Must be a whole number, 100 or less'],
    ['not a whole number', { msg: 'Input should be a valid integer, got a number with a fractional part', type: 'int_from_float' }, { minimum: 0 }, 'Must be a whole number, 0 or more'],
    ['not a number', { msg: 'Input should be a valid number', type: 'float_type' }, {}, 'Must be a number'],
    ['a choice', { msg: "Input should be 'allowlist', 'open' or 'closed'", type: 'literal_error' }, {}, 'Must be one of: allowlist, open, closed'],
    ['a fixed value', { msg: "Input should be 'telegram'", type: 'literal_error' }, {}, 'Must be telegram'],
    ['an empty text', { msg: 'String should have at least 1 character', type: 'string_too_short' }, {}, 'Required: must not be empty'],
    ['a short text', { msg: 'String should have at least 8 characters' }, {}, 'Must be at least 8 characters long'],
    ['a long text', { msg: 'String should have at most 64 characters' }, {}, 'Must be at most 64 characters long'],
    ['a flag', { msg: 'Input should be a valid boolean' }, {}, 'Must be on or off (true or false)'],
    ['a list', { msg: 'Input should be a valid list' }, {}, 'Must be a list'],
    ['an object', { msg: 'Input should be a valid dictionary' }, {}, 'Must be an object of named values ({…})'],
    ['a rule of the record', { msg: 'Value error, Model name cannot be empty or whitespace only', type: 'value_error' }, {}, 'Model name cannot be empty or whitespace only'],
    ['anything else', { msg: 'something new' }, {}, 'Something new'],
  ])('%s', (_, complaint, rule, text) => {
    expect(complaintText(complaint, rule)).toBe(text);
  });
});

describe('one "Failed to …" at a time', () => {
  it.each([
    [
      'Failed to fetch models: Failed to fetch available models: Invalid or expired API key',
      'Failed to fetch models: Invalid or expired API key',
    ],
    [
      'Failed to fetch models: Failed to fetch available models: Connection failed: Could not connect to server',
      'Failed to fetch models: Connection failed: Could not connect to server',
    ],
    ['Failed to restore config: Failed to restore to commit', 'Failed to restore to commit'],
    ['Failed to rollback: No backup commit available', 'Failed to rollback: No backup commit available'],
    ['Default model cannot be one of the fallback models', 'Default model cannot be one of the fallback models'],
  ])('%s', (message, text) => {
    expect(collapsePrefixes(message)).toBe(text);
  });
});

describe('JSON that does not parse', () => {
  it.each([
    ['{nope', 'Not valid JSON: unexpected “n”: expected a name in double quotes (column 2)'],
    ["{'a': 1}", 'Not valid JSON: names need double quotes, not single (column 2)'],
    ['{"a": 1,}', 'Not valid JSON: a comma before “}”: remove it (column 9)'],
    ['[1, 2', 'Not valid JSON: unexpected the end of the text: expected “,” or “]” (column 6)'],
    ['{\n  "a": yes\n}', 'Not valid JSON: unexpected “y”: text needs double quotes ("like this") (line 2, column 8)'],
    ['"open', 'Not valid JSON: a text in quotes is not closed (column 1)'],
    ['tru', 'Not valid JSON: the text ends before the value is complete (column 4)'],
    ['01', 'Not valid JSON: not a valid number (no leading zeros; digits after a point) (column 2)'],
    ['1 2', 'Not valid JSON: more after the value, from “2” (column 3)'],
    ['"a\tb"', 'Not valid JSON: a control character inside quotes (column 3)'],
    ['', 'Not valid JSON: there is no value (column 1)'],
  ])('%j', (text, message) => {
    expect(() => JSON.parse(text)).toThrow();
    expect(parseJson(text)).toEqual({ ok: false, message });
  });

  it('agrees with JSON.parse on what is valid', () => {
    for (const text of ['{}', '[]', ' {"a": [1, -2.5e3, true, false, null, "x\\u00e9\\n"]} ', '"é"', '0']) {
      expect(parseJson(text)).toEqual({ ok: true, value: JSON.parse(text) });
    }
    expect(jsonErrorText('{"a": 1}')).toBe('Not valid JSON');
  });
});
