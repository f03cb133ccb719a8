import { describe, expect, it } from 'vitest';
import { collectSecrets, isSecretField, isSecretLocation, isSecretName, lastMemberName, shouldMask } from './secrets';

describe('which member names hold secrets', () => {
  it.each([
    // The places the server keeps out of its log, and their kin.
    ['apiKey', true],
    ['VORQA_API_KEY', true],
    ['apikey', true],
    ['botToken', true],
    ['token', true],
    ['accessToken', true],
    ['refresh_token', true],
    ['TELEGRAM_BOT_TOKEN', true],
    ['clientSecret', true],
    ['appSecret', true],
    ['password', true],
    ['dbPassword', true],
    ['privateKey', true],
    ['Authorization', true],
    // Names that only look alike.
    ['maxTokens', false],
    ['tokenLimit', false],
    ['tokenizer', false],
    ['key', false],
    ['primaryKey', false],
    ['clientId', false],
    ['appId', false],
    ['secretName', false],
    ['', false],
  ])('%s: %s', (name, secret) => {
    expect(isSecretName(name)).toBe(secret);
  });

  it('takes a record field flagged as secret whatever its name', () => {
    expect(isSecretField('pin', { type: 'string', format: 'password' } as never)).toBe(true);
    expect(isSecretField('pin', { anyOf: [{ type: 'string', writeOnly: true } as never, { type: 'null' }] })).toBe(true);
    expect(isSecretField('pin', { type: 'string' })).toBe(false);
    expect(isSecretField('botToken', { type: 'string' })).toBe(true);
  });
});

describe('which values are masked', () => {
  const doc = {
    models: { providers: { vorqa: { apiKey: 'sk-provider-key', models: [{ id: 'm', maxTokens: 16384 }] } } },
    channels: { telegram: { botToken: '123:abc', enabled: true }, feishu: { appSecret: '', appId: 'cli_1' } },
    env: { vars: { VORQA_API_KEY: 'sk-provider-key' } },
    secrets: { github: { value: 'ghp_x' } },
    copy: 'sk-provider-key',
  };

  it.each([
    ['a secret member', 'sk-provider-key', ['models', 'providers', 'vorqa', 'apiKey'], true],
    ['a value below a secret member', 'ghp_x', ['secrets', 'github', 'value'], true],
    ['a known secret under another name', 'sk-provider-key', ['copy'], true],
    ['a number under a secret name', 1234, ['pin', 'password'], true],
    ['an empty secret', '', ['channels', 'feishu', 'appSecret'], false],
    ['a flag beside a secret', true, ['channels', 'telegram', 'enabled'], false],
    ['a token count', 16384, ['models', 'providers', 'vorqa', 'models', 0, 'maxTokens'], false],
    ['an id', 'cli_1', ['channels', 'feishu', 'appId'], false],
  ])('%s', (_, value, path, masked) => {
    expect(shouldMask(value, path, collectSecrets(doc))).toBe(masked);
  });

  it('gathers the secret texts of a document, and nothing else', () => {
    expect([...collectSecrets(doc)].sort()).toEqual(['123:abc', 'ghp_x', 'sk-provider-key']);
  });

  it('sees a secret by any member name on the way', () => {
    expect(isSecretLocation(['a', 'apiKey', 0])).toBe(true);
    expect(isSecretLocation(['a', 0, 'b'])).toBe(false);
  });

  it.each([
    ['$.channels.telegram.botToken', 'botToken'],
    ["$..['appSecret']", 'appSecret'],
    ['$.models.providers.vorqa', 'vorqa'],
    ['$.a[0]', null],
    ['$', null],
  ])('the member %s ends with', (expression, name) => {
    expect(lastMemberName(expression)).toBe(name);
  });
});
