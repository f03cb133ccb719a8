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

  it('sends an untouched stored secret as "" so the server keeps it, and only what changed', () => {
    const values = initialValues(fields, stored);
    expect(values.botToken).toBe('123:abc');
    values.dmPolicy = 'closed';
    const { config, errors } = buildSettings(fields, values, stored, new Set(['dmPolicy']));
    expect(errors).toEqual({});
    expect(config).toEqual({ botToken: '', dmPolicy: 'closed' });
  });

  it('sends a secret the operator typed, clears an emptied optional field with null', () => {
    const values = { ...initialValues(fields, stored), botToken: 'new-token', allowFrom: '' };
    const { config } = buildSettings(fields, values, stored, new Set(['botToken', 'allowFrom']));
    expect(config).toEqual({ botToken: 'new-token', allowFrom: null });
  });

  it('leaves defaults out of a new entry and converts lists, numbers and JSON', () => {
    const values = { ...initialValues(fields, null), botToken: 't', allowFrom: '1, 2\n3', dmHistoryLimit: '5', actions: '{"react": true}' };
    const { config, errors } = buildSettings(fields, values, null, new Set());
    expect(errors).toEqual({});
    expect(config).toEqual({ botToken: 't', allowFrom: ['1', '2', '3'], dmHistoryLimit: 5, actions: { react: true } });
  });

  it.each([
    ['a missing required field', { botToken: '' }, { botToken: 'Required' }],
    ['a number below its minimum', { botToken: 't', dmHistoryLimit: '-1' }, { dmHistoryLimit: 'At least 0' }],
    ['a number that is not whole', { botToken: 't', dmHistoryLimit: '1.5' }, { dmHistoryLimit: 'Enter a whole number' }],
    ['JSON that does not parse', { botToken: 't', actions: '{nope' }, { actions: expect.stringMatching(/^Not valid JSON/) }],
  ])('stops %s before sending', (_, change, expected) => {
    const values = { ...initialValues(fields, null), ...change };
    expect(buildSettings(fields, values, null, new Set()).errors).toEqual(expected);
  });
});

describe('server complaints at their fields', () => {
  const names = ['clientId', 'messageType', 'cardTemplateId', 'dmHistoryLimit'];
  it('reads the report of a refused set', () => {
    const report =
      'Invalid configuration: 2 validation errors for DingTalkChannelConfig: clientId: Field required; dmHistoryLimit: Input should be greater than or equal to 0';
    expect(errorsFromReport(report, names)).toEqual({
      fields: { clientId: 'Field required', dmHistoryLimit: 'Input should be greater than or equal to 0' },
      general: [],
    });
  });

  it('puts a rule across fields at the field its text names first', () => {
    const report =
      "Invalid configuration: 1 validation error for DingTalkChannelConfig: Value error, cardTemplateId is required when messageType is 'card'";
    expect(errorsFromReport(report, names).fields).toEqual({
      cardTemplateId: "Value error, cardTemplateId is required when messageType is 'card'",
    });
  });

  it('keeps what names no field as a general message', () => {
    expect(errorsFromReport('Invalid configuration: something odd', names)).toEqual({ fields: {}, general: ['something odd'] });
  });

  it('places 422 entries below config', () => {
    expect(errorsFrom422({ 'config.botToken': 'Field required', platform: 'Input should be ...' })).toEqual({
      botToken: 'Field required',
      platform: 'Input should be ...',
    });
  });
});
