import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { collectSecrets } from '../lib/secrets';
import { JsonTree, JsonValue } from './json-tree';

const DOC = {
  models: { providers: { vorqa: { apiKey: 'sk-provider-1234567890', models: [{ id: 'GLM', maxTokens: 16384 }] } } },
  channels: {
    telegram: { botToken: '123456:telegram-token', dmHistoryLimit: 10 },
    feishu: { appId: 'cli_a1', appSecret: 'feishu-secret-value' },
  },
  env: { vars: { VORQA_API_KEY: 'sk-provider-1234567890' } },
};
const SECRETS = ['sk-provider-1234567890', '123456:telegram-token', 'feishu-secret-value'];

const shown = (text: string) => SECRETS.filter((s) => text.includes(s));

afterEach(cleanup);

describe('the configuration tree keeps secrets masked', () => {
  it('shows none after Unfold all, and one per reveal', () => {
    const { container } = render(<JsonTree value={DOC} highlighted={[]} />);
    fireEvent.click(screen.getByRole('button', { name: 'Unfold all' }));
    expect(container.textContent).toContain('cli_a1');
    expect(container.textContent).toContain('16384');
    expect(shown(container.textContent!)).toEqual([]);
    const reveals = screen.getAllByRole('button', { name: /^Reveal / });
    expect(reveals.map((b) => b.getAttribute('aria-label'))).toEqual(['Reveal apiKey', 'Reveal botToken', 'Reveal appSecret', 'Reveal VORQA_API_KEY']);
    fireEvent.click(screen.getByRole('button', { name: 'Reveal botToken' }));
    expect(shown(container.textContent!)).toEqual(['123456:telegram-token']);
    fireEvent.click(screen.getByRole('button', { name: 'Hide botToken' }));
    expect(shown(container.textContent!)).toEqual([]);
  });

  it('does not reveal a secret that is marked as a match', () => {
    const { container } = render(<JsonTree value={DOC} highlighted={[['channels', 'feishu', 'appSecret']]} />);
    expect(container.querySelector('li.j-hit')!.textContent).not.toContain('feishu-secret-value');
  });
});

describe('results show secrets masked', () => {
  const known = collectSecrets(DOC);

  it.each([
    ['a whole channel', DOC.channels.telegram, [], ['123456:telegram-token'], '"dmHistoryLimit": 10'],
    ['a secret matched by its place', 'feishu-secret-value', ['channels', 'feishu', 'appSecret'], ['feishu-secret-value'], null],
    ['a known secret whose place is not known', 'sk-provider-1234567890', [], ['sk-provider-1234567890'], null],
  ])('%s', (_, value, at, hidden, visible) => {
    const { container } = render(<JsonValue value={value} at={at} known={known} />);
    for (const h of hidden) expect(container.textContent).not.toContain(h);
    if (visible) expect(container.textContent).toContain(visible);
    fireEvent.click(screen.getAllByRole('button', { name: /^Reveal / })[0]);
    expect(container.textContent).toContain(hidden[0]);
  });

  it('leaves a result without secrets as plain JSON', () => {
    const { container } = render(<JsonValue value={{ a: [1, 'x'] }} known={known} />);
    expect(container.textContent).toBe(JSON.stringify({ a: [1, 'x'] }, null, 2));
    expect(screen.queryByRole('button')).toBeNull();
  });
});
