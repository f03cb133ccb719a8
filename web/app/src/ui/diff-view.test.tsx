import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { DiffView, maskLine } from './diff-view';

afterEach(cleanup);

const OLD = JSON.stringify({ channels: { telegram: { botToken: 'tg-old-token-1', pin: 7 } }, env: { VORQA_API_KEY: 'vk-123456' }, list: ['vk-123456', 'open'] }, null, 2);
const NEW = OLD.replace('tg-old-token-1', 'tg-new-token-2').replace('"pin": 7', '"pin": 8');

describe('maskLine', () => {
  const known = new Set(['vk-123456']);
  it.each([
    ['    "botToken": "abc",', ['    "botToken": ', { secret: '"abc"', label: 'botToken' }, ',']],
    ['  "VORQA_API_KEY": 12345', ['  "VORQA_API_KEY": ', { secret: '12345', label: 'VORQA_API_KEY' }, '']],
    ['  "other": "vk-123456"', ['  "other": ', { secret: '"vk-123456"', label: 'other' }, '']],
    ['    "vk-123456",', ['    ', { secret: '"vk-123456"', label: 'value' }, ',']],
    ['  "botToken": "",', ['  "botToken": "",']],
    ['  "secrets": {', ['  "secrets": {']],
    ['  "port": 18789,', ['  "port": 18789,']],
    ['    "open"', ['    "open"']],
  ])('%s', (line, pieces) => {
    expect(maskLine(line, known)).toEqual(pieces);
  });
});

describe('DiffView secrets', () => {
  it('shows no secret in clear until its line is revealed, in both modes', () => {
    for (const mode of ['split', 'unified'] as const) {
      const { container } = render(<DiffView oldText={OLD} newText={NEW} mode={mode} oldLabel="a" newLabel="b" />);
      const text = container.textContent!;
      for (const secret of ['tg-old-token-1', 'tg-new-token-2', 'vk-123456']) expect(text).not.toContain(secret);
      expect(text).toContain('"pin": 8');
      fireEvent.click(screen.getAllByRole('button', { name: 'Reveal botToken' })[0]);
      expect(container.textContent).toContain('tg-old-token-1');
      expect(container.textContent).not.toContain('tg-new-token-2');
      cleanup();
    }
  });
});
