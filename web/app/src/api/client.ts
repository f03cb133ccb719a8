// The one way the page talks to the server: JSON in and out, the bearer token of this
// browser session, the server's error texts turned into messages, and a 401 handed to the
// sign-in screen.
import { collapsePrefixes, complaintText, humanLabel } from '../lib/messages';
import type { ValidationError } from './types.gen';

/** One entry of a 422 answer, as the server describes it. */
export type ValidationIssue = ValidationError;

export class ApiError extends Error {
  readonly status: number;
  /** The machine-readable code of X-Error-Code, when the server sent one. */
  readonly code: string | null;
  /** Messages by field name, from a 422 answer's `loc` entries. */
  readonly fieldErrors: Record<string, string>;
  /** A 422 answer's entries as the server sent them, for forms that place them at their fields. */
  readonly issues: ValidationIssue[];

  constructor(
    status: number,
    message: string,
    code: string | null = null,
    fieldErrors: Record<string, string> = {},
    issues: ValidationIssue[] = [],
  ) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.fieldErrors = fieldErrors;
    this.issues = issues;
  }
}

/** The field a 422 entry names: its location without the leading "body" or "query". */
export function issueField(loc: readonly unknown[]): string {
  const parts = loc[0] === 'body' || loc[0] === 'query' ? loc.slice(1) : loc;
  return parts.map(String).join('.');
}

/** One line per failed constraint, "Label: what is allowed", the field named by its last member. */
export function describeIssues(issues: ValidationIssue[]): string {
  return issues
    .map((i) => {
      const parts = issueField(i.loc).split('.').filter((p) => p && !/^\d+$/.test(p));
      const text = complaintText(i);
      return parts.length ? `${humanLabel(parts[parts.length - 1])}: ${text}` : text;
    })
    .join('\n');
}

function isIssueList(detail: unknown): detail is ValidationIssue[] {
  return Array.isArray(detail) && detail.every((d) => d && typeof d === 'object' && 'msg' in d && 'loc' in d);
}

/** The error an answer that is not a success stands for. */
export function errorFromResponse(status: number, statusText: string, bodyText: string, code: string | null): ApiError {
  let body: unknown = undefined;
  try {
    body = bodyText ? JSON.parse(bodyText) : undefined;
  } catch {
    body = undefined;
  }
  const detail = body && typeof body === 'object' ? (body as Record<string, unknown>).detail : undefined;
  if (typeof detail === 'string') return new ApiError(status, collapsePrefixes(detail), code);
  if (isIssueList(detail)) {
    const fields: Record<string, string> = {};
    for (const issue of detail) {
      const field = issueField(issue.loc);
      if (!(field in fields)) fields[field] = complaintText(issue);
    }
    return new ApiError(status, describeIssues(detail), code, fields, detail);
  }
  if (detail !== undefined) return new ApiError(status, JSON.stringify(detail), code);
  const plain = bodyText.trim();
  if (plain && plain.length < 300 && !plain.startsWith('<')) return new ApiError(status, plain, code);
  return new ApiError(status, `HTTP ${status}${statusText ? ' ' + statusText : ''}`, code);
}

/** Why a request got no answer, without the browser's wording ("Failed to fetch", "NetworkError …"). */
export function unreachableText(e: unknown): string {
  const m = (e as Error)?.message ?? '';
  if (/failed to fetch|networkerror|load failed|network request failed/i.test(m) || !m) {
    return 'Cannot reach the server: no answer (it may be stopped, restarting, or the network is down)';
  }
  return `Cannot reach the server: ${m}`;
}

const TOKEN_KEY = 'tc-token';

/** The console token lives in this tab's session only: closing the browser forgets it. */
export const tokenStore = {
  get(): string | null {
    try {
      return sessionStorage.getItem(TOKEN_KEY);
    } catch {
      return null;
    }
  },
  set(token: string | null) {
    try {
      if (token === null) sessionStorage.removeItem(TOKEN_KEY);
      else sessionStorage.setItem(TOKEN_KEY, token);
    } catch {
      /* storage refused (private mode): the token then lasts as long as the page */
    }
  },
};

export interface ClientOptions {
  baseUrl?: string;
  getToken: () => string | null;
  /** Called on every 401: the token is wrong or gone, the sign-in screen comes back. */
  onUnauthorized: (message: string) => void;
  fetchImpl?: typeof fetch;
}

export interface RequestOptions {
  signal?: AbortSignal;
  /** Send without the token (probing whether authentication is on). */
  anonymous?: boolean;
  /** Do not report a 401 to the sign-in screen (the sign-in check itself). */
  quiet401?: boolean;
}

export class ApiClient {
  constructor(private readonly options: ClientOptions) {}

  async request<T>(method: string, path: string, body?: unknown, opts: RequestOptions = {}): Promise<T> {
    const headers: Record<string, string> = { Accept: 'application/json' };
    const token = opts.anonymous ? null : this.options.getToken();
    if (token) headers.Authorization = `Bearer ${token}`;
    let payload: string | undefined;
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      payload = JSON.stringify(body);
    }
    const doFetch = this.options.fetchImpl ?? fetch;
    let response: Response;
    try {
      response = await doFetch((this.options.baseUrl ?? '') + path, { method, headers, body: payload, signal: opts.signal });
    } catch (e) {
      if ((e as Error)?.name === 'AbortError') throw e;
      throw new ApiError(0, unreachableText(e));
    }
    const text = await response.text();
    if (!response.ok) {
      const error = errorFromResponse(response.status, response.statusText, text, response.headers.get('X-Error-Code'));
      if (response.status === 401 && !opts.quiet401) this.options.onUnauthorized(error.message);
      throw error;
    }
    if (!text) return undefined as T;
    try {
      return JSON.parse(text) as T;
    } catch {
      throw new ApiError(response.status, 'The server sent an answer that is not JSON');
    }
  }

  get<T>(path: string, opts?: RequestOptions) {
    return this.request<T>('GET', path, undefined, opts);
  }

  post<T>(path: string, body: unknown = {}, opts?: RequestOptions) {
    return this.request<T>('POST', path, body, opts);
  }
}
