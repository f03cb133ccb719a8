// A dialog that asks for one value (a new name, a path, a mode) and runs the action with it.
// The dialog stays open while the action runs; a refusal is shown under the field, so the
// operator can correct the value and try again. Escape or Cancel closes it and the focus goes
// back where it was.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

export interface PromptRequest {
  title: string;
  label: string;
  value: string;
  help?: string;
  confirmLabel: string;
  /** The part of the value selected when the dialog opens (the name in a path). */
  select?: [number, number];
  /** A problem with the value that keeps the action from running, or null. */
  check?: (value: string) => string | null;
  /** Shown under the field as the value changes. */
  preview?: (value: string) => ComponentChildren;
  /** Runs the action; a thrown error's text is shown under the field. */
  run: (value: string) => Promise<void>;
  testId?: string;
}

export function PromptDialog({ request, onClose }: { request: PromptRequest; onClose: () => void }) {
  const [value, setValue] = useState(request.value);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const inputRef = useRef<HTMLInputElement>(null);
  const busyRef = useRef(false);
  busyRef.current = busy;
  const problem = request.check?.(value) ?? null;

  useLayoutEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const input = inputRef.current!;
    input.focus();
    if (request.select) input.setSelectionRange(request.select[0], request.select[1]);
    else input.select();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !busyRef.current) onClose();
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      if (previous?.isConnected) previous.focus();
    };
  }, []);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy || problem) return;
    setBusy(true);
    setError(null);
    try {
      await request.run(value);
      onClose();
    } catch (err) {
      setError((err as Error)?.message ?? String(err));
      setBusy(false);
      inputRef.current?.focus();
    }
  };

  const shown = error ?? (value !== request.value || value === '' ? problem : null);
  return (
    <div class="modal-backdrop" onClick={(e) => e.target === e.currentTarget && !busy && onClose()}>
      <form class="modal" role="dialog" aria-modal="true" aria-labelledby="prompt-title" onSubmit={submit} data-testid={request.testId ?? 'prompt'}>
        <h2 id="prompt-title">{request.title}</h2>
        <div class="modal-body stack">
          <label class="field">
            <span class="field-label">{request.label}</span>
            <input
              ref={inputRef}
              type="text"
              class="mono"
              spellcheck={false}
              autoComplete="off"
              value={value}
              onInput={(e) => {
                setValue((e.target as HTMLInputElement).value);
                setError(null);
              }}
              aria-invalid={shown ? true : undefined}
              aria-describedby="prompt-help prompt-error"
              data-testid="prompt-input"
            />
            {request.help && (
              <span id="prompt-help" class="field-help">
                {request.help}
              </span>
            )}
            {request.preview && <span class="field-help">{request.preview(value)}</span>}
            <span id="prompt-error" class="field-error" role="alert" data-testid="prompt-error">
              {shown}
            </span>
          </label>
        </div>
        <div class="modal-actions">
          <button type="button" class="button" onClick={onClose} disabled={busy}>
            Cancel
          </button>
          <button type="submit" class="button primary" disabled={busy || !!problem} data-testid="prompt-ok">
            {busy ? 'Working…' : request.confirmLabel}
          </button>
        </div>
      </form>
    </div>
  );
}
