import { describe, expect, it, vi } from 'vitest';
import { ApiClient, ApiError, errorFromResponse } from './client';

function reply(status: number, body: string, headers: Record<string, string> = {}) {
  return vi.fn(async () => new Response(body, { status, headers }));
}

describe('errorFromResponse', () => {
  it.each([
    ['a detail text', 404, '{"detail":"Commit abc not found"}', 'Commit abc not found'],
    ['a plain-text 500', 500, 'Internal Server Error', 'Internal Server Error'],
    ['an empty body', 502, '', 'HTTP 502 Bad Gateway'],
    ['an HTML page', 502, '<html><body>proxy</body></html>', 'HTTP 502 Bad Gateway'],
    ['a detail of another shape', 400, '{"detail":{"why":"x"}}', '{"why":"x"}'],
  ])('takes the message from %s', (_, status, body, message) => {
    expect(errorFromResponse(status, status === 502 ? 'Bad Gateway' : '', body, null).message).toBe(message);
  });

  it('says one "Failed to …" where the server nests two', () => {
    const body = '{"detail":"Failed to fetch models: Failed to fetch available models: Invalid or expired API key"}';
    expect(errorFromResponse(500, '', body, null).message).toBe('Failed to fetch models: Invalid or expired API key');
  });

  it('turns 422 entries into one line each, by label and saying what is allowed, and errors by field', () => {
    const body = JSON.stringify({
      detail: [
        { loc: ['body', 'config', 'botToken'], msg: 'Field required', type: 'missing' },
        { loc: ['body', 'page'], msg: 'Input should be greater than or equal to 1', type: 'greater_than_equal' },
        { loc: ['body'], msg: 'Field required', type: 'missing' },
      ],
    });
    const error = errorFromResponse(422, '', body, null);
    expect(error.message).toBe('Bot token: Required\nPage: Must be 1 or more\nRequired');
    expect(error.fieldErrors).toEqual({
      'config.botToken': 'Required',
      page: 'Must be 1 or more',
      '': 'Required',
    });
    expect(error.issues.map((i) => i.type)).toEqual(['missing', 'greater_than_equal', 'missing']);
  });
});

describe('ApiClient', () => {
  it('sends the bearer token and JSON, and parses the answer', async () => {
    const fetchImpl = reply(200, '{"success":true}');
    const client = new ApiClient({ getToken: () => 's3cret', onUnauthorized: () => {}, fetchImpl });
    expect(await client.post('/api/x', { a: 1 })).toEqual({ success: true });
    const [url, init] = fetchImpl.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/api/x');
    expect(init.method).toBe('POST');
    expect((init.headers as Record<string, string>).Authorization).toBe('Bearer s3cret');
    expect(init.body).toBe('{"a":1}');
  });

  it('sends no token when asked to probe anonymously', async () => {
    const fetchImpl = reply(200, '{}');
    const client = new ApiClient({ getToken: () => 's3cret', onUnauthorized: () => {}, fetchImpl });
    await client.get('/status', { anonymous: true });
    const init = (fetchImpl.mock.calls[0] as unknown as [string, RequestInit])[1];
    expect((init.headers as Record<string, string>).Authorization).toBeUndefined();
  });

  it('reports every 401 to the sign-in screen unless told to stay quiet', async () => {
    const onUnauthorized = vi.fn();
    const fetchImpl = reply(401, '{"detail":"Invalid bearer token"}', { 'WWW-Authenticate': 'Bearer' });
    const client = new ApiClient({ getToken: () => 'old', onUnauthorized, fetchImpl });
    await expect(client.get('/api/channel/list')).rejects.toMatchObject({ status: 401, message: 'Invalid bearer token' });
    expect(onUnauthorized).toHaveBeenCalledWith('Invalid bearer token');
    await expect(client.get('/status', { quiet401: true })).rejects.toBeInstanceOf(ApiError);
    expect(onUnauthorized).toHaveBeenCalledTimes(1);
  });

  it('carries X-Error-Code', async () => {
    const fetchImpl = reply(400, '{"detail":"Default model cannot be one of the fallback models"}', {
      'X-Error-Code': 'MODEL_DUPLICATE_IN_FALLBACK',
    });
    const client = new ApiClient({ getToken: () => null, onUnauthorized: () => {}, fetchImpl });
    await expect(client.post('/api/model_provider/default-model', {})).rejects.toMatchObject({
      status: 400,
      code: 'MODEL_DUPLICATE_IN_FALLBACK',
    });
  });

  it('says so when the server cannot be reached', async () => {
    const fetchImpl = vi.fn(async () => {
      throw new TypeError('Failed to fetch');
    });
    const client = new ApiClient({ getToken: () => null, onUnauthorized: () => {}, fetchImpl });
    await expect(client.get('/status')).rejects.toMatchObject({
      status: 0,
      message: 'Cannot reach the server: no answer (it may be stopped, restarting, or the network is down)',
    });
  });
});
