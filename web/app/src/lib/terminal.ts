// The terminal's connection, apart from the browser: the socket address, the server's
// messages, and what the screen says at each turn of a session. The token goes into the
// socket's address alone (a browser cannot give a WebSocket a header); every text the
// screen shows is built without it.

/** The server's bounds of the socket's query values: a size outside them refuses the handshake. */
export const COLS = { min: 10, max: 300 };
export const ROWS = { min: 5, max: 100 };
export const TIMEOUT = { min: 30, max: 3600 };
/** Seconds without a keystroke after which the server ends the session. */
export const IDLE_TIMEOUT = 1800;

const clamp = (value: number, { min, max }: { min: number; max: number }, fallback: number) =>
  Number.isFinite(value) ? Math.min(max, Math.max(min, Math.round(value))) : fallback;

export interface SocketTarget {
  /** `location.protocol` of the page: "https:" gives wss. */
  protocol: string;
  /** `location.host` of the page. */
  host: string;
}

/** How a connection treats its shell: plain (ends with the connection), kept, or a kept one taken back. */
export type ShellRequest = { keep?: boolean; attach?: string | null };

/**
 * The address of a terminal session; without a token (authentication off) no token member.
 * `keep` asks the server to keep the shell for a while when the connection drops; `attach`
 * takes a kept shell back by its id.
 */
export function terminalSocketUrl(
  page: SocketTarget,
  token: string | null,
  cols: number,
  rows: number,
  timeout = IDLE_TIMEOUT,
  shell: ShellRequest = {},
): string {
  const query = new URLSearchParams();
  if (token) query.set('token', token);
  query.set('cols', String(clamp(cols, COLS, 80)));
  query.set('rows', String(clamp(rows, ROWS, 24)));
  query.set('timeout', String(clamp(timeout, TIMEOUT, IDLE_TIMEOUT)));
  if (shell.attach) query.set('attach', shell.attach);
  else if (shell.keep) query.set('keep', '1');
  const scheme = page.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${page.host}/api/terminal/ws?${query}`;
}

/** The size a resize message carries, inside the server's bounds. */
export function resizeMessage(cols: number, rows: number): string {
  return JSON.stringify({ type: 'resize', cols: clamp(cols, COLS, 80), rows: clamp(rows, ROWS, 24) });
}

export function inputMessage(data: string): string {
  return JSON.stringify({ type: 'input', data });
}

/** Ends a kept shell for good (without it, a kept shell outlives its connection). */
export const END_MESSAGE = '{"type":"end"}';

export type ServerMessage =
  | { type: 'connected'; message: string; session?: string; resumed?: boolean }
  | { type: 'data'; content: string }
  | { type: 'exit'; code: number }
  | { type: 'exit'; reason: string; message: string };

/** One frame of the server, or null for anything that is not one of its messages. */
export function parseServerMessage(frame: unknown): ServerMessage | null {
  if (typeof frame !== 'string') return null;
  let m: unknown;
  try {
    m = JSON.parse(frame);
  } catch {
    return null;
  }
  if (!m || typeof m !== 'object' || Array.isArray(m)) return null;
  const o = m as Record<string, unknown>;
  switch (o.type) {
    case 'connected': {
      const m: Extract<ServerMessage, { type: 'connected' }> = { type: 'connected', message: typeof o.message === 'string' ? o.message : '' };
      if (typeof o.session === 'string' && o.session) m.session = o.session;
      if (o.resumed === true) m.resumed = true;
      return m;
    }
    case 'data':
      return typeof o.content === 'string' ? { type: 'data', content: o.content } : null;
    case 'exit':
      if (typeof o.reason === 'string') return { type: 'exit', reason: o.reason, message: typeof o.message === 'string' ? o.message : '' };
      return { type: 'exit', code: typeof o.code === 'number' ? o.code : 0 };
    default:
      return null;
  }
}

/** Why a session is over. */
export type EndReason = 'idle' | 'exit' | 'closed' | 'lost' | 'unreachable' | 'refused' | 'stopped' | 'expired' | 'taken' | 'ended';

export type Phase =
  | { phase: 'connecting' }
  | { phase: 'open' }
  | { phase: 'ended'; reason: EndReason; message: string };

export type SocketEvent =
  | { kind: 'message'; message: ServerMessage }
  | { kind: 'close'; code: number }
  | { kind: 'error' };

/** WebSocket close codes the server sends. */
export const CLOSE_NORMAL = 1000;
export const CLOSE_GOING_AWAY = 1001;
export const CLOSE_POLICY = 1008;
/** An attach whose kept shell is gone (unknown id, ended, or past its grace period). */
export const CLOSE_UNKNOWN_SHELL = 4404;
/** Another connection has taken this kept shell back. */
export const CLOSE_TAKEN_OVER = 4409;

const ended = (reason: EndReason, message: string): Phase => ({ phase: 'ended', reason, message });

/**
 * The next phase of a session. The first reason a session ends for is the one told: the
 * server's normal close after its own "exit" message changes nothing.
 */
export function nextPhase(state: Phase, event: SocketEvent): Phase {
  if (state.phase === 'ended') return state;
  if (event.kind === 'message') {
    const m = event.message;
    if (m.type === 'connected') return { phase: 'open' };
    if (m.type === 'exit') {
      if ('reason' in m) {
        return ended('idle', `The session ended for inactivity: ${m.message || 'no input for too long'}.`);
      }
      return ended('exit', m.code ? `The shell has ended (exit status ${m.code}).` : 'The shell has ended.');
    }
    return state;
  }
  if (event.kind === 'close') {
    if (event.code === CLOSE_UNKNOWN_SHELL) return ended('expired', 'The earlier shell is no longer there: it ended, or was not taken back in time.');
    if (event.code === CLOSE_TAKEN_OVER) return ended('taken', 'This shell was taken over by another window or tab.');
    if (event.code === CLOSE_POLICY) return ended('refused', 'The server refused the console token. Sign in again with a valid token.');
    if (event.code === CLOSE_GOING_AWAY) return ended('stopped', 'The server is stopping: the session has ended.');
    if (state.phase === 'connecting') return ended('unreachable', 'No terminal could be opened: the server did not accept the connection.');
    if (event.code === CLOSE_NORMAL) return ended('closed', 'The server closed the session.');
    return ended('lost', 'The connection to the server was lost.');
  }
  // A network error comes with a close of its own; told at once in case that close never comes.
  return state.phase === 'connecting'
    ? ended('unreachable', 'No terminal could be opened: the server did not accept the connection.')
    : ended('lost', 'The connection to the server was lost.');
}

/** The part of the browser's WebSocket a session uses. */
export interface SocketLike {
  readonly readyState: number;
  onopen: ((e: Event) => void) | null;
  onmessage: ((e: MessageEvent) => void) | null;
  onclose: ((e: CloseEvent) => void) | null;
  onerror: ((e: Event) => void) | null;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}

export interface SessionOptions {
  url: string;
  cols: number;
  rows: number;
  /** Called with every change of phase. */
  onPhase: (phase: Phase) => void;
  /** Called with each chunk of the shell's output. */
  onOutput: (text: string) => void;
  /** Called with the connected message of a kept shell: its id, and whether it was taken back. */
  onKept?: (id: string, resumed: boolean) => void;
  openSocket?: (url: string) => SocketLike;
}

const OPEN = 1;

/**
 * One shell on the server, from the socket's opening to its end. It sends keystrokes and sizes
 * while the shell runs, drops them afterwards, and closes the socket itself once the shell is
 * over (the server keeps it open after an "exit" until the client goes).
 */
export class TerminalSession {
  private socket: SocketLike;
  private state: Phase = { phase: 'connecting' };
  /** The size the server has, and the size the terminal has now. */
  private sent: { cols: number; rows: number };
  private wanted: { cols: number; rows: number };
  private detached = false;
  private ending = false;

  constructor(private readonly options: SessionOptions) {
    this.sent = this.wanted = { cols: options.cols, rows: options.rows };
    const open = options.openSocket ?? ((url: string) => new WebSocket(url) as SocketLike);
    this.socket = open(options.url);
    this.socket.onmessage = (e) => {
      const message = parseServerMessage(e.data);
      if (!message) return;
      if (message.type === 'data') {
        if (this.state.phase !== 'ended') this.options.onOutput(message.content);
        return;
      }
      if (message.type === 'connected' && message.session && !this.detached) this.options.onKept?.(message.session, !!message.resumed);
      this.apply({ kind: 'message', message });
    };
    this.socket.onclose = (e) => {
      // The server's close after the client's own end: told as such, not as a close of its own.
      if (this.ending && e.code === CLOSE_NORMAL && this.state.phase === 'open') {
        this.state = ended('ended', 'The shell was ended.');
        if (!this.detached) this.options.onPhase(this.state);
        return;
      }
      this.apply({ kind: 'close', code: e.code });
    };
    this.socket.onerror = () => this.apply({ kind: 'error' });
  }

  get phase(): Phase {
    return this.state;
  }

  private apply(event: SocketEvent) {
    if (this.detached) return;
    const next = nextPhase(this.state, event);
    if (next === this.state) return;
    this.state = next;
    if (next.phase === 'ended' && event.kind !== 'close') this.closeSocket();
    this.options.onPhase(next);
    // A size changed while the socket was opening goes out once the shell is there.
    if (next.phase === 'open') this.sendSize();
  }

  private get live() {
    return !this.detached && this.state.phase !== 'ended' && this.socket.readyState === OPEN;
  }

  /** Keystrokes or pasted text for the shell. */
  input(data: string) {
    if (this.live && data) this.socket.send(inputMessage(data));
  }

  /** Ends the shell for good; the server then closes the connection. */
  end() {
    if (!this.live) return;
    this.ending = true;
    this.socket.send(END_MESSAGE);
  }

  /** The terminal's new size; sent only when it differs from the last one the server has. */
  resize(cols: number, rows: number) {
    this.wanted = { cols, rows };
    this.sendSize();
  }

  private sendSize() {
    const { cols, rows } = this.wanted;
    if (!this.live || this.state.phase !== 'open' || (cols === this.sent.cols && rows === this.sent.rows)) return;
    this.sent = this.wanted;
    this.socket.send(resizeMessage(cols, rows));
  }

  private closeSocket() {
    try {
      this.socket.close(CLOSE_NORMAL);
    } catch {
      /* already closed */
    }
  }

  /** Ends the session from this side (leaving the screen, reconnecting): no phase is told any more. */
  dispose() {
    this.detached = true;
    this.socket.onopen = this.socket.onmessage = this.socket.onclose = this.socket.onerror = null;
    this.closeSocket();
  }
}
