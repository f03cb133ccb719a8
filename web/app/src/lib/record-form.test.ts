import { describe, expect, it } from 'vitest';
import type { JsonSchema } from '../api/endpoints';
import { buildSettings, errorsFrom422, errorsFromReport, fieldsFromSchema, initialValues } from './record-form';

// As the server describes the Telegram record.
const telegram: JsonSchema = {
  type: 'object',
  required: ['botToken'],
  properties: {
    enabled: { type: 'boolean', title: 'Enabled', default: true },
    platform: { enum: ['telegram'], type: 'string', default: 'telegram' },
    botToken: { type: 'string', minLength: 1, title: 'BotToken' },
    dmPolicy: { anyOf: [{ enum: ['allowlist', 'open', 'closed'], type: 'string' }, { type: 'null' }], default: null },
    allowFrom: { anyOf: [{ type: 'array', items: { type: 'string' } }, { type: 'null' }], default: null },
    dmHistoryLimit: { anyOf: [{ type: 'integer', minimum: 0 }, { type: 'null' }], default: null },
    actions: { anyOf: [{ type: 'object', additionalProperties: { type: 'boolean' } }, { type: 'null' }], default: null },
  },
};

describe('fields from a record', () => {
  it('picks an input per field and sees through nullable choices', () => {
    const fields = fieldsFromSchema(telegram);
    const kinds = Object.fromEntries(fields.map((f) => [f.name, f.kind]));
    expect(kinds).toEqual({
      enabled: 'boolean',
      platform: 'choice',
      botToken: 'secret',
      dmPolicy: 'choice',
      allowFrom: 'list',
      dmHistoryLimit: 'integer',
      actions: 'json',
    });
    const dm = fields.find((f) => f.name === 'dmPolicy')!;
    expect(dm.nullable).toBe(true);
    expect(dm.choices).toEqual(['allowlist', 'open', 'closed']);
    expect(fields.find((f) => f.name === 'botToken')).toMatchObject({ required: true, label: 'Bot token', minLength: 1 });
    expect(fields.find((f) => f.name === 'dmHistoryLimit')!.minimum).toBe(0);
  });
});

describe('settings a form sends', () => {
  const fields = fieldsFromSchema(telegram);
  const stored = { botToken: '123:abc', dmPolicy: 'open', allowFrom: ['42'] };

  it('keeps a stored secret out of the inputs, sends it as "" so the server keeps it, and only what changed', () => {
    const values = initialValues(fields, stored);
    expect(values.botToken).toBe('');
    expect(Object.values(values)).not.toContain('123:abc');
    values.dmPolicy = 'closed';
    const { config, errors } = buildSettings(fields, values, stored);
    expect(errors).toEqual({});
    expect(config).toEqual({ botToken: '', dmPolicy: 'closed' });
  });

  it('sends a secret the operator typed, clears an emptied optional field with null', () => {
    const values = { ...initialValues(fields, stored), botToken: 'new-token', allowFrom: '' };
    const { config } = buildSettings(fields, values, stored);
    expect(config).toEqual({ botToken: 'new-token', allowFrom: null });
  });

  it('keeps the stored secret when the operator types and then clears it', () => {
    const values = { ...initialValues(fields, stored), botToken: '   ' };
    expect(buildSettings(fields, values, stored)).toEqual({ config: { botToken: '' }, errors: {} });
  });

  it('leaves defaults out of a new entry and converts lists, numbers and JSON', () => {
    const values = { ...initialValues(fields, null), botToken: 't', allowFrom: '1, 2\n3', dmHistoryLimit: '5', actions: '{"react": true}' };
    const { config, errors } = buildSettings(fields, values, null);
    expect(errors).toEqual({});
    expect(config).toEqual({ botToken: 't', allowFrom: ['1', '2', '3'], dmHistoryLimit: 5, actions: { react: true } });
  });

  it.each([
    ['a missing required field', { botToken: '' }, { botToken: 'Required' }],
    ['a number below its minimum', { botToken: 't', dmHistoryLimit: '-1' }, { dmHistoryLimit: 'Must be a whole number, 0 or more' }],
    ['a number that is not whole', { botToken: 't', dmHistoryLimit: '1.5' }, { dmHistoryLimit: 'Must be a whole number, 0 or more' }],
    ['JSON that does not parse', { botToken: 't', actions: '{nope' }, { actions: 'Not valid JSON: unexpected “n”: expected a name in double quotes (column 2)' }],
  ])('stops %s before sending', (_, change, expected) => {
    const values = { ...initialValues(fields, null), ...change };
    expect(buildSettings(fields, values, null).errors).toEqual(expected);
  });
});

describe('server complaints at their fields', () => {
  const dingtalk = fieldsFromSchema({
    required: ['clientId'],
    properties: {
      clientId: { type: 'string', minLength: 1 },
      messageType: { enum: ['markdown', 'card'], type: 'string', default: 'card' },
      cardTemplateId: { anyOf: [{ type: 'string' }, { type: 'null' }], default: null },
      dmHistoryLimit: { anyOf: [{ type: 'integer', minimum: 0, maximum: 1000 }, { type: 'null' }], default: null },
    },
  });

  it('reads the report of a refused set, in the words of the form', () => {
    const report =
      "Invalid configuration: 3 validation errors for DingTalkChannelConfig: clientId: Field required; dmHistoryLimit: Input should be greater than or equal to 0; messageType: Input should be 'markdown' or 'card'";
    expect(errorsFromReport(report, dingtalk)).toEqual({
      fields: {
        clientId: 'Required',
        dmHistoryLimit: 'Must be a whole number from 0 to 1,000',
        messageType: 'Must be one of: markdown, card',
      },
      general: [],
    });
  });

  it('puts a rule across fields at the field its text names first, with labels for names', () => {
    const report =
      "Invalid configuration: 1 validation error for DingTalkChannelConfig: Value error, cardTemplateId is required when messageType is 'card'";
    expect(errorsFromReport(report, dingtalk).fields).toEqual({
      cardTemplateId: "Card template ID is required when Message type is 'card'",
    });
  });

  it('keeps what names no field of the form as a general message, by label', () => {
    expect(errorsFromReport('Invalid configuration: something odd', dingtalk)).toEqual({ fields: {}, general: ['Something odd'] });
    expect(errorsFromReport('Invalid configuration: 1 validation error for X: extra_thing: Input should be a valid list', dingtalk)).toEqual({
      fields: {},
      general: ['Extra thing: Must be a list'],
    });
  });

  it('places 422 entries below config at their fields', () => {
    const issues = [
      { loc: ['body', 'config', 'clientId'], msg: 'String should have at least 1 character', type: 'string_too_short', input: '' },
      { loc: ['body', 'config', 'dmHistoryLimit'], msg: 'Input should be a valid integer', type: 'int_type', input: 'x' },
      { loc: ['body', 'platform'], msg: "Input should be 'telegram', 'dingtalk' or 'feishu'", type: 'literal_error', input: 'irc' },
    ];
    expect(errorsFrom422(issues, dingtalk)).toEqual({
      fields: { clientId: 'Required: must not be empty', dmHistoryLimit: 'Must be a whole number from 0 to 1,000' },
      general: ['Platform: Must be one of: telegram, dingtalk, feishu'],
    });
  });
});
