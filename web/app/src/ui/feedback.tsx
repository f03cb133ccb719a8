// How every action tells its outcome: toasts for short results, a confirmation dialog before
// anything destructive, and one hook that runs an action once at a time and reports it.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Store, useStore } from '../lib/store';

export type ToastKind = 'ok' | 'error' | 'info';
export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export const toasts = new Store<Toast[]>([]);
let nextToast = 1;

export function toast(kind: ToastKind, text: string) {
  const id = nextToast++;
  toasts.update((list) => [...list.slice(-4), { id, kind, text }]);
  // Errors stay until dismissed: an operator may be looking elsewhere.
  if (kind !== 'error') setTimeout(() => dismiss(id), 6000);
}

export function dismiss(id: number) {
  toasts.update((list) => list.filter((t) => t.id !== id));
}

export function Toasts() {
  const list = useStore(toasts);
  return (
    <div class="toasts" role="status" aria-live="polite">
      {list.map((t) => (
        <div key={t.id} class={`toast toast-${t.kind}`} data-testid={`toast-${t.kind}`}>
          <span class="toast-text">
            {/* A refused form may list several fields, one per line. */}
            {t.text.split('\n').map((line, i) => (
              <span key={i} style={{ display: 'block' }}>
                {line}
              </span>
            ))}
          </span>
          <button class="icon-button" aria-label="Dismiss" onClick={() => dismiss(t.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

interface ConfirmRequest {
  title: string;
  body: ComponentChildren;
  confirmLabel: string;
  danger: boolean;
  resolve: (ok: boolean) => void;
}

const pendingConfirm = new Store<ConfirmRequest | null>(null);

/** Asks before a destructive action; resolves true when the operator confirms. */
export function confirmAction(options: {
  title: string;
  body: ComponentChildren;
  confirmLabel?: string;
  danger?: boolean;
}): Promise<boolean> {
  return new Promise((resolve) => {
    pendingConfirm.get()?.resolve(false);
    pendingConfirm.set({
      title: options.title,
      body: options.body,
      confirmLabel: options.confirmLabel ?? 'Confirm',
      danger: options.danger ?? true,
      resolve,
    });
  });
}

export function ConfirmDialog() {
  const request = useStore(pendingConfirm);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const finish = (ok: boolean) => {
    request?.resolve(ok);
    pendingConfirm.set(null);
  };
  useEffect(() => {
    if (!request) return;
    const previous = document.activeElement as HTMLElement | null;
    cancelRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') finish(false);
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      previous?.focus?.();
    };
  }, [request]);
  if (!request) return null;
  return (
    <div class="modal-backdrop" onClick={(e) => e.target === e.currentTarget && finish(false)}>
      <div class="modal" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" data-testid="confirm">
        <h2 id="confirm-title">{request.title}</h2>
        <div class="modal-body">{request.body}</div>
        <div class="modal-actions">
          <button ref={cancelRef} class="button" onClick={() => finish(false)}>
            Cancel
          </button>
          <button class={`button ${request.danger ? 'danger' : 'primary'}`} onClick={() => finish(true)} data-testid="confirm-ok">
            {request.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

/** Runs `run` unless it is already running; reports a thrown error as a toast. */
export function useAction<A extends unknown[], R>(
  run: (...args: A) => Promise<R>,
): { busy: boolean; start: (...args: A) => Promise<R | undefined> } {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  const start = async (...args: A) => {
    if (running.current) return undefined;
    running.current = true;
    setBusy(true);
    try {
      return await run(...args);
    } catch (e) {
      toast('error', (e as Error)?.message ?? String(e));
      return undefined;
    } finally {
      running.current = false;
      if (mounted.current) setBusy(false);
    }
  };
  return { busy, start };
}

export function Spinner({ label }: { label?: string }) {
  return (
    <span class="spinner-wrap" role="progressbar" aria-label={label ?? 'Working'}>
      <span class="spinner" aria-hidden="true" />
      {label && <span>{label}</span>}
    </span>
  );
}
