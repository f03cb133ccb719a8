import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { dismissWhere, toast, toasts, Toasts, useAction } from './feedback';

function Saver({ outcome }: { outcome: { fail: boolean } }) {
  const save = useAction(async () => {
    if (outcome.fail) throw new Error('Refused: the value is too long');
    save.say('ok', 'Saved');
  });
  return <button onClick={() => save.start()}>Save</button>;
}

const flush = () => act(async () => {});

afterEach(() => {
  cleanup();
  toasts.set([]);
});

describe('messages', () => {
  it('one message per action: a new one replaces the old, a success clears the error', async () => {
    const outcome = { fail: true };
    render(
      <>
        <Saver outcome={outcome} />
        <Toasts />
      </>,
    );
    fireEvent.click(screen.getByText('Save'));
    await flush();
    fireEvent.click(screen.getByText('Save'));
    await flush();
    expect(screen.getAllByTestId('toast-error').map((t) => t.textContent)).toEqual(['Refused: the value is too long×']);
    outcome.fail = false;
    fireEvent.click(screen.getByText('Save'));
    await flush();
    expect(screen.queryAllByTestId('toast-error')).toEqual([]);
    expect(screen.getAllByTestId('toast-ok').length).toBe(1);
  });

  it('the same message twice is one, other actions keep theirs, errors go on request', async () => {
    render(<Toasts />);
    await act(() => {
      toast('error', 'Cannot reach the server');
      toast('error', 'Cannot reach the server');
      toast('error', 'Upload failed', 'upload');
      toast('info', 'Folders cannot be uploaded');
    });
    expect(screen.getAllByTestId('toast-error').length).toBe(2);
    await act(() => dismissWhere((t) => t.kind === 'error'));
    expect(screen.queryAllByTestId('toast-error')).toEqual([]);
    expect(screen.getAllByTestId('toast-info').length).toBe(1);
  });
});
