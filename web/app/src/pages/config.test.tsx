import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { JsonPathLocateResponse } from '../api/types.gen';
import { toasts } from '../ui/feedback';
import { CHECK_DELAY_MS } from './config-expression';

vi.mock('../api/endpoints', () => ({
  api: { json: { get: vi.fn(), set: vi.fn(), rollback: vi.fn(), locate: vi.fn() } },
}));
const { api } = await import('../api/endpoints');
const { default: Config } = await import('./config');
const json = api.json as unknown as Record<'get' | 'set' | 'rollback' | 'locate', ReturnType<typeof vi.fn>>;

const DOC = { agents: { defaults: { model: { primary: 'vorqa/A' }, list: ['x', 'y'] } }, 'name é': { "it's": 1 }, other: 2 };

const valid = (paths: string[], truncated = false): JsonPathLocateResponse => ({
  success: true,
  message: 'ok',
  valid: true,
  error: null,
  position: null,
  paths,
  truncated,
});
const invalid = (error: string, position: number): JsonPathLocateResponse => ({
  success: true,
  message: 'bad',
  valid: false,
  error,
  position,
  paths: [],
  truncated: false,
});

/** Lets answered promises and the renders they cause run. */
const settle = () => act(async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
});
const wait = (ms: number) => act(async () => {
  await vi.advanceTimersByTimeAsync(ms);
});

async function mount() {
  render(<Config />);
  await settle();
  await wait(CHECK_DELAY_MS); // the first check, of the initial expression
  json.locate.mockClear();
  return screen.getByTestId('query-input') as HTMLInputElement;
}

const type = (input: HTMLInputElement, value: string) => fireEvent.input(input, { target: { value } });

beforeEach(() => {
  vi.useFakeTimers();
  toasts.set([]);
  json.get.mockImplementation(async (jsonpath: string) =>
    jsonpath === '$'
      ? { success: true, message: 'Query found matches', jsonpath, results: [DOC], found: true, config_path: '/h/.tarnwick/tarnwick.json' }
      : { success: true, message: 'Query found matches', jsonpath, results: [1, 2], found: true, config_path: '/h/.tarnwick/tarnwick.json' },
  );
  json.locate.mockResolvedValue(valid([]));
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.clearAllMocks();
});

describe('Configuration screen', () => {
  it('checks an expression once the typing stops, not per keystroke', async () => {
    const input = await mount();
    for (const text of ['$', '$.', '$.a', '$.ag']) {
      type(input, text);
      await wait(CHECK_DELAY_MS - 50);
    }
    expect(json.locate).not.toHaveBeenCalled();
    await wait(50);
    expect(json.locate).toHaveBeenCalledTimes(1);
    expect(json.locate.mock.calls[0][0]).toBe('$.ag');
  });

  it('cancels a check whose text has changed, and never shows its late answer', async () => {
    const input = await mount();
    let answerFirst!: (r: JsonPathLocateResponse) => void;
    json.locate.mockImplementationOnce(() => new Promise((done) => (answerFirst = done)));
    type(input, '$.a[');
    await wait(CHECK_DELAY_MS);
    const firstSignal = json.locate.mock.calls[0][1] as AbortSignal;
    expect(firstSignal.aborted).toBe(false);
    // Edited and edited back: the same text, but the answer in flight is for an older edit.
    type(input, '$.a');
    expect(firstSignal.aborted).toBe(true);
    type(input, '$.a[');
    answerFirst(invalid('stale answer', 1));
    await settle();
    expect(screen.getByTestId('query-check').dataset.state).toBeUndefined();
    json.locate.mockResolvedValueOnce(invalid('unexpected end of expression', 4));
    await wait(CHECK_DELAY_MS);
    expect(json.locate).toHaveBeenCalledTimes(2);
    expect(screen.getByTestId('query-check').textContent).toBe('At the end of the expression: unexpected end of expression$.a[ ');
    expect(input.getAttribute('aria-invalid')).toBe('true');
  });

  it.each([
    // é is two bytes in UTF-8: byte 4 is the "!" after it, the fourth character.
    ['$.é!x', 4, '!', 'At character 4', '$.é', 'x'],
    ['$.a[', 4, ' ', 'At the end of the expression', '$.a[', ''],
    ['$.😀 x', 6, ' ', 'At character 4', '$.😀', 'x'],
  ])('shows the syntax error of %j with its character marked', async (text, position, markedText, place, before, after) => {
    const input = await mount();
    json.locate.mockResolvedValue(invalid('unexpected character', position));
    type(input, text);
    await wait(CHECK_DELAY_MS);
    const note = screen.getByTestId('query-check');
    expect(note.dataset.state).toBe('invalid');
    expect(note.firstElementChild!.textContent).toBe(`${place}: unexpected character`);
    expect(screen.getByTestId('query-check-mark').textContent).toBe(markedText);
    expect(screen.getByTestId('query-check-echo').textContent).toBe(before + markedText + after);
    expect(input.getAttribute('aria-invalid')).toBe('true');
    // The note belongs to this text only: it goes as soon as the text changes.
    type(input, text + 'y');
    await settle();
    expect(screen.getByTestId('query-check').dataset.state).toBeUndefined();
  });

  it('marks the matches the server names, and says when their list was cut short', async () => {
    const input = await mount();
    json.locate.mockResolvedValue(valid(["$['agents']['defaults']['list'][1]", "$['name é']['it\\'s']", "$['agents']['defaults']['model']"], true));
    type(input, '$..*');
    fireEvent.submit(input.closest('form')!);
    await settle();
    expect(json.get).toHaveBeenLastCalledWith('$..*');
    const hits = Array.from(document.querySelectorAll('li.j-hit')).map((li) => (li as HTMLElement).dataset.path);
    expect(hits).toEqual(['["agents","defaults","model"]', '["agents","defaults","list",1]', '["name é","it\'s"]']);
    expect(screen.getByTestId('marks-truncated').textContent).toContain('the first 3 only');
    fireEvent.click(screen.getByRole('button', { name: 'Clear marks' }));
    await settle();
    expect(document.querySelectorAll('li.j-hit').length).toBe(0);
  });

  it('reports a malformed expression at run time as a syntax error, without querying', async () => {
    const input = await mount();
    json.locate.mockResolvedValue(invalid('expected a name', 2));
    type(input, '$.[');
    fireEvent.submit(input.closest('form')!);
    await settle();
    expect(json.get).not.toHaveBeenCalledWith('$.[');
    expect(toasts.get().map((t) => t.text)).toEqual(['Not a valid JSONPath expression: expected a name (at character 3)']);
    expect(screen.queryByTestId('query-results')).toBeNull();
  });

  it('sends no set with a malformed path, and marks where a set wrote', async () => {
    await mount();
    const path = screen.getByTestId('set-path') as HTMLInputElement;
    fireEvent.input(screen.getByTestId('set-value'), { target: { value: '5' } });
    json.locate.mockResolvedValue(invalid('unexpected character', 2));
    type(path, '$.!');
    await wait(CHECK_DELAY_MS);
    expect((screen.getByTestId('set-submit') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.submit(path.closest('form')!);
    await settle();
    expect(json.set).not.toHaveBeenCalled();

    json.locate.mockResolvedValue(valid(["$['other']"]));
    json.set.mockResolvedValue({ success: true, message: 'Value set successfully', jsonpath: '$.other', previous_value: 2, new_value: 5, backup_created: true, config_path: '' });
    type(path, '$.other');
    await wait(CHECK_DELAY_MS);
    fireEvent.submit(path.closest('form')!);
    await settle();
    expect(json.set).toHaveBeenCalledWith('$.other', 5, true);
    expect(Array.from(document.querySelectorAll('li.j-hit')).map((li) => (li as HTMLElement).dataset.path)).toEqual(['["other"]']);
    expect(screen.getByTestId('marks-note').textContent).toContain('$.other');
  });
});
