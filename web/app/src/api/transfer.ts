// Uploads and downloads of the file manager, which the JSON client does not carry: an upload
// reports its progress and can be cancelled (XMLHttpRequest), a download is fetched with the
// token in its Authorization header and handed to the browser as a file. The token never
// goes into an address.
import { ApiError, errorFromResponse } from './client';

export interface TransferAuth {
  getToken: () => string | null;
  onUnauthorized: (message: string) => void;
}

export interface Upload<T> {
  done: Promise<T>;
  abort: () => void;
}

/** Thrown when the operator cancelled a transfer. */
export class CancelledError extends Error {
  constructor() {
    super('Cancelled');
    this.name = 'CancelledError';
  }
}

/** Sends one file as the multipart part `file`; progress in bytes of the request body. */
export function uploadFile<T>(
  url: string,
  file: File,
  auth: TransferAuth,
  onProgress: (loaded: number, total: number) => void,
): Upload<T> {
  const xhr = new XMLHttpRequest();
  const done = new Promise<T>((resolve, reject) => {
    xhr.open('POST', url);
    xhr.setRequestHeader('Accept', 'application/json');
    const token = auth.getToken();
    if (token) xhr.setRequestHeader('Authorization', `Bearer ${token}`);
    xhr.upload.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        try {
          resolve(JSON.parse(xhr.responseText) as T);
        } catch {
          reject(new ApiError(xhr.status, 'The server sent an answer that is not JSON'));
        }
        return;
      }
      const error = errorFromResponse(xhr.status, xhr.statusText, xhr.responseText, xhr.getResponseHeader('X-Error-Code'));
      if (xhr.status === 401) auth.onUnauthorized(error.message);
      reject(error);
    };
    xhr.onerror = () => reject(new ApiError(0, 'Cannot reach the server: the upload was interrupted'));
    xhr.onabort = () => reject(new CancelledError());
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
  return { done, abort: () => xhr.abort() };
}

/** The file name of a Content-Disposition header: filename* (UTF-8, percent-encoded) or filename. */
export function filenameFromDisposition(header: string | null): string | null {
  if (!header) return null;
  const star = /filename\*\s*=\s*(?:UTF-8|utf-8)''([^;]+)/.exec(header);
  if (star) {
    try {
      return decodeURIComponent(star[1].trim());
    } catch {
      /* a broken encoding: try the plain parameter */
    }
  }
  const plain = /filename\s*=\s*"([^"]*)"|filename\s*=\s*([^;]+)/.exec(header);
  if (plain) return (plain[1] ?? plain[2]).trim() || null;
  return null;
}

export interface Downloaded {
  blob: Blob;
  filename: string | null;
}

/** Fetches a download with the token in the header; progress as the body arrives. */
export async function downloadFile(
  url: string,
  auth: TransferAuth,
  signal: AbortSignal,
  onProgress: (loaded: number, total: number | null) => void,
): Promise<Downloaded> {
  const headers: Record<string, string> = {};
  const token = auth.getToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  let response: Response;
  try {
    response = await fetch(url, { headers, signal });
  } catch (e) {
    if ((e as Error)?.name === 'AbortError') throw new CancelledError();
    throw new ApiError(0, `Cannot reach the server: ${(e as Error)?.message ?? String(e)}`);
  }
  if (!response.ok) {
    const error = errorFromResponse(response.status, response.statusText, await response.text(), response.headers.get('X-Error-Code'));
    if (response.status === 401) auth.onUnauthorized(error.message);
    throw error;
  }
  const filename = filenameFromDisposition(response.headers.get('Content-Disposition'));
  const length = Number(response.headers.get('Content-Length'));
  const total = Number.isFinite(length) && length > 0 ? length : null;
  const type = response.headers.get('Content-Type') ?? 'application/octet-stream';
  try {
    if (!response.body) return { blob: await response.blob(), filename };
    const reader = response.body.getReader();
    const parts: Uint8Array[] = [];
    let loaded = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      parts.push(value);
      loaded += value.byteLength;
      onProgress(loaded, total);
    }
    return { blob: new Blob(parts as BlobPart[], { type }), filename };
  } catch (e) {
    if ((e as Error)?.name === 'AbortError' || signal.aborted) throw new CancelledError();
    throw new ApiError(0, `The download was interrupted: ${(e as Error)?.message ?? String(e)}`);
  }
}

/** Hands a fetched file to the browser's download. */
export function saveBlob(blob: Blob, filename: string) {
  const href = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = href;
  a.download = filename;
  a.rel = 'noopener';
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  // The browser has taken the file once the click is handled; a minute leaves slow ones room.
  setTimeout(() => URL.revokeObjectURL(href), 60000);
}
