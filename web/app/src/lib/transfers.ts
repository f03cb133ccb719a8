// Uploads and downloads of the Files screen. They outlive the screen: an upload started there
// goes on while the operator looks elsewhere, and its progress is there again on return.
// Uploads go one at a time, in the order they were chosen.
import { api } from '../api/endpoints';
import { CancelledError, saveBlob } from '../api/transfer';
import { Store } from './store';
import { toast } from '../ui/feedback';

export type TransferState = 'waiting' | 'running' | 'done' | 'failed' | 'cancelled';

export interface Transfer {
  id: number;
  kind: 'upload' | 'download';
  name: string;
  /** The folder an upload goes to, or the path a download comes from (relative to home). */
  target: string;
  loaded: number;
  total: number | null;
  state: TransferState;
  error?: string;
}

export const transfers = new Store<Transfer[]>([]);
/** The folder of the latest finished upload, and a count so that the same folder counts again. */
export const uploaded = new Store<{ dir: string; count: number }>({ dir: '', count: 0 });

const files = new Map<number, File>();
// Uploads finished since the queue was last idle: one toast when it empties.
let finishedInRun: Array<{ message: string; path: string }> = [];
const aborts = new Map<number, () => void>();
let nextId = 1;

function patch(id: number, change: Partial<Transfer>) {
  transfers.update((list) => list.map((t) => (t.id === id ? { ...t, ...change } : t)));
}

function settled(t: Transfer) {
  return t.state === 'done' || t.state === 'cancelled';
}

/** Adds files to the queue for one folder ("" is home) and starts it when idle. */
export function queueUploads(dir: string, chosen: File[]) {
  const added: Transfer[] = chosen.map((file) => {
    const id = nextId++;
    files.set(id, file);
    return { id, kind: 'upload', name: file.name, target: dir, loaded: 0, total: file.size, state: 'waiting' };
  });
  transfers.update((list) => [...list.filter((t) => !settled(t)), ...added]);
  pump();
}

async function pump() {
  const list = transfers.get();
  if (list.some((t) => t.kind === 'upload' && t.state === 'running')) return;
  const next = list.find((t) => t.kind === 'upload' && t.state === 'waiting');
  if (!next) {
    if (finishedInRun.length === 1) toast('ok', `${finishedInRun[0].message}: ~/${finishedInRun[0].path}`);
    else if (finishedInRun.length > 1) toast('ok', `${finishedInRun.length} files uploaded successfully`);
    finishedInRun = [];
    return;
  }
  const file = files.get(next.id)!;
  patch(next.id, { state: 'running' });
  const upload = api.files.upload(next.target === '' ? '~' : next.target, file, (loaded, total) => patch(next.id, { loaded, total }));
  aborts.set(next.id, upload.abort);
  try {
    const r = await upload.done;
    patch(next.id, { state: 'done', loaded: r.size, total: r.size });
    uploaded.set({ dir: next.target, count: uploaded.get().count + 1 });
    finishedInRun.push({ message: r.message, path: r.path });
  } catch (e) {
    if (e instanceof CancelledError) {
      patch(next.id, { state: 'cancelled' });
    } else {
      const message = (e as Error)?.message ?? String(e);
      patch(next.id, { state: 'failed', error: message });
      toast('error', `${next.name}: ${message}`);
    }
  } finally {
    aborts.delete(next.id);
    files.delete(next.id);
  }
  pump();
}

/** Cancels one transfer: a waiting upload is skipped, a running one stops. */
export function cancelTransfer(id: number) {
  const t = transfers.get().find((x) => x.id === id);
  if (!t) return;
  if (t.state === 'waiting') {
    files.delete(id);
    patch(id, { state: 'cancelled' });
  } else if (t.state === 'running') {
    aborts.get(id)?.();
  }
}

export function cancelAll() {
  for (const t of transfers.get()) if (t.state === 'waiting' || t.state === 'running') cancelTransfer(t.id);
}

export function clearFinished() {
  transfers.update((list) => list.filter((t) => t.state === 'waiting' || t.state === 'running'));
}

/** Fetches a file, or a folder as a ZIP archive, and hands it to the browser. */
export async function startDownload(path: string, name: string, isDir: boolean) {
  const id = nextId++;
  const controller = new AbortController();
  aborts.set(id, () => controller.abort());
  transfers.update((list) => [
    ...list.filter((t) => !settled(t)),
    { id, kind: 'download', name: isDir ? `${name}.zip` : name, target: path, loaded: 0, total: null, state: 'running' },
  ]);
  try {
    const r = await api.files.download(path, controller.signal, (loaded, total) => patch(id, { loaded, total }));
    const filename = r.filename ?? (isDir ? `${name}.zip` : name);
    saveBlob(r.blob, filename);
    patch(id, { state: 'done', name: filename, loaded: r.blob.size, total: r.blob.size });
  } catch (e) {
    if (e instanceof CancelledError) {
      patch(id, { state: 'cancelled' });
    } else {
      const message = (e as Error)?.message ?? String(e);
      patch(id, { state: 'failed', error: message });
      toast('error', `${isDir ? `${name}.zip` : name}: ${message}`);
    }
  } finally {
    aborts.delete(id);
  }
}
