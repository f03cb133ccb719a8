import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { tokenStore } from '../api/client';
import { toasts } from '../ui/feedback';
import { cancelTransfer, clearFinished, queueUploads, transfers, uploaded } from './transfers';

// Stands in for the browser's XMLHttpRequest: each request waits until the test answers it.
class FakeXhr {
  static all: FakeXhr[] = [];
  method = '';
  url = '';
  headers: Record<string, string> = {};
  body: FormData | null = null;
  status = 0;
  statusText = '';
  responseText = '';
  upload: { onprogress: ((e: { loaded: number; total: number; lengthComputable: boolean }) => void) | null } = { onprogress: null };
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onabort: (() => void) | null = null;
  aborted = false;
  constructor() {
    FakeXhr.all.push(this);
  }
  open(method: string, url: string) {
    this.method = method;
    this.url = url;
  }
  setRequestHeader(name: string, value: string) {
    this.headers[name] = value;
  }
  getResponseHeader() {
    return null;
  }
  send(body: FormData) {
    this.body = body;
  }
  abort() {
    this.aborted = true;
    this.onabort?.();
  }
  progress(loaded: number, total: number) {
    this.upload.onprogress?.({ loaded, total, lengthComputable: true });
  }
  answer(status: number, body: unknown) {
    this.status = status;
    this.responseText = JSON.stringify(body);
    this.onload?.();
  }
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const states = () => transfers.get().map((t) => `${t.name}:${t.state}`);
const file = (name: string, text = 'content') => new File([text], name);

describe('the upload queue', () => {
  beforeEach(() => {
    FakeXhr.all = [];
    vi.stubGlobal('XMLHttpRequest', FakeXhr);
    tokenStore.set('tok-1');
    transfers.set([]);
    toasts.set([]);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    tokenStore.set(null);
  });

  it('sends one file at a time to the folder, with the token in the header only', async () => {
    queueUploads('projects/site', [file('a.txt'), file('b.txt')]);
    expect(FakeXhr.all).toHaveLength(1);
    const first = FakeXhr.all[0];
    expect(first.method).toBe('POST');
    expect(first.url).toBe('/api/files/upload?path=projects%2Fsite');
    expect(first.url).not.toContain('tok-1');
    expect(first.headers.Authorization).toBe('Bearer tok-1');
    expect((first.body!.get('file') as File).name).toBe('a.txt');
    expect(states()).toEqual(['a.txt:running', 'b.txt:waiting']);

    first.progress(3, 7);
    expect(transfers.get()[0]).toMatchObject({ loaded: 3, total: 7 });
    first.answer(200, { message: 'File uploaded successfully', filename: 'a.txt', path: 'projects/site/a.txt', size: 7 });
    await settle();
    expect(states()).toEqual(['a.txt:done', 'b.txt:running']);
    expect(uploaded.get().dir).toBe('projects/site');
    expect(FakeXhr.all).toHaveLength(2);
    FakeXhr.all[1].answer(200, { message: 'File uploaded successfully', filename: 'b.txt', path: 'projects/site/b.txt', size: 7 });
    await settle();
    expect(states()).toEqual(['a.txt:done', 'b.txt:done']);
    expect(toasts.get().map((t) => t.text)).toEqual(['2 files uploaded successfully']);
  });

  it('sends the home folder as ~', () => {
    queueUploads('', [file('x.txt')]);
    expect(FakeXhr.all[0].url).toBe('/api/files/upload?path=~');
  });

  it('stops a running upload, skips a waiting one, and goes on with the next', async () => {
    queueUploads('', [file('a'), file('b'), file('c')]);
    const [a, b] = transfers.get();
    cancelTransfer(b.id);
    expect(states()).toEqual(['a:running', 'b:cancelled', 'c:waiting']);
    cancelTransfer(a.id);
    expect(FakeXhr.all[0].aborted).toBe(true);
    await settle();
    expect(states()).toEqual(['a:cancelled', 'b:cancelled', 'c:running']);
    expect(FakeXhr.all).toHaveLength(2);
    expect((FakeXhr.all[1].body!.get('file') as File).name).toBe('c');
  });

  it('keeps the server’s refusal with the file and says it in a toast', async () => {
    queueUploads('.nvm', [file('a')]);
    FakeXhr.all[0].answer(403, { detail: 'Upload not allowed in this directory' });
    await settle();
    expect(transfers.get()[0]).toMatchObject({ state: 'failed', error: 'Upload not allowed in this directory' });
    expect(toasts.get().map((t) => [t.kind, t.text])).toEqual([['error', 'a: Upload not allowed in this directory']]);
    clearFinished();
    expect(transfers.get()).toEqual([]);
  });
});
