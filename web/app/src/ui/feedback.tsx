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
  /** The action the message is about: its next message takes this one's place. */
  key?: string;
}

export const toasts = new Store<Toast[]>([]);
let nextToast = 1;

export function toast(kind: ToastKind, text: string, key?: string) {
  const id = nextToast++;
  // One message per action, not a pile: a newer one of the same action (or the very same
  // message again) takes the old one's place.
  const replaced = (t: Toast) => (key ? t.key === key : !t.key && t.kind === kind && t.text === text);
  toasts.update((list) => [...list.filter((t) => !replaced(t)).slice(-3), { id, kind, text, key }]);
  // Errors stay until dismissed: an operator may be looking elsewhere.
  if (kind !== 'error') setTimeout(() => dismiss(id), 6000);
}

export function dismiss(id: number) {
  toasts.update((list) => list.filter((t) => t.id !== id));
}

/** Removes the messages `which` names (all errors when the screen changes, say). */
export function dismissWhere(which: (t: Toast) => boolean) {
  if (toasts.get().some(which)) toasts.update((list) => list.filter((t) => !which(t)));
}

export function Toasts() {
  const list = useStore(toasts);
  const ref = useRef<HTMLDivElement>(null);
  // The page keeps room below its content for the messages, so none has to stay over a result.
  useEffect(() => {
    const box = ref.current;
    if (!box || typeof ResizeObserver === 'undefined') return;
    const root = document.documentElement;
    const observer = new ResizeObserver(() => root.style.setProperty('--toasts-space', `${Math.ceil(box.getBoundingClientRect().height)}px`));
    observer.observe(box);
    return () => {
      observer.disconnect();
      root.style.removeProperty('--toasts-space');
    };
  }, []);
  return (
    <div ref={ref} class="toasts" role="status" aria-live="polite">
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

export interface ConfirmOptions {
  title: string;
  body: ComponentChildren;
  confirmLabel?: string;
  danger?: boolean;
}

/** Asks before a destructive action; resolves true when the operator confirms. */
export function confirmAction(options: ConfirmOptions): Promise<boolean> {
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

let nextAction = 1;

/**
 * Runs `run` unless it is already running; reports a thrown error as a message. `say` gives a
 * message of this action: it replaces the action's previous one, and a run that ends without an
 * error takes the action's earlier error away.
 */
export function useAction<A extends unknown[], R>(
  run: (...args: A) => Promise<R>,
  options: {
    /** The question asked before the action runs (null: none); the action shows busy only once confirmed. */
    ask?: (...args: A) => ConfirmOptions | null | Promise<ConfirmOptions | null>;
  } = {},
): { busy: boolean; start: (...args: A) => Promise<R | undefined>; say: (kind: ToastKind, text: string) => void; key: string } {
  const [busy, setBusy] = useState(false);
  const [key] = useState(() => `action-${nextAction++}`);
  const running = useRef(false);
  const failed = useRef(false);
  const say = (kind: ToastKind, text: string) => {
    if (kind === 'error') failed.current = true;
    toast(kind, text, key);
  };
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
    failed.current = false;
    if (options.ask) {
      try {
        const question = await options.ask(...args);
        if (question && !(await confirmAction(question))) {
          running.current = false;
          return undefined;
        }
      } catch (e) {
        running.current = false;
        say('error', (e as Error)?.message ?? String(e));
        return undefined;
      }
    }
    setBusy(true);
    try {
      const result = await run(...args);
      if (!failed.current) dismissWhere((t) => t.key === key && t.kind === 'error');
      return result;
    } catch (e) {
      say('error', (e as Error)?.message ?? String(e));
      return undefined;
    } finally {
      running.current = false;
      if (mounted.current) setBusy(false);
    }
  };
  return { busy, start, say, key };
}

export function Spinner({ label }: { label?: string }) {
  return (
    <span class="spinner-wrap" role="progressbar" aria-label={label ?? 'Working'}>
      <span class="spinner" aria-hidden="true" />
      {label && <span>{label}</span>}
    </span>
  );
}
