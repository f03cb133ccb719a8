import { describe, expect, it } from 'vitest';
import {
  nextPhase,
  parseServerMessage,
  resizeMessage,
  TerminalSession,
  terminalSocketUrl,
  type Phase,
  type SocketEvent,
  type SocketLike,
} from './terminal';

const TOKEN = 'tok/+ &=secret';

describe('terminalSocketUrl', () => {
  it.each([
    // page, token, cols, rows, timeout, address
    ['http', TOKEN, 80, 24, 1800, 'ws://console.test:8000/api/terminal/ws?token=tok%2F%2B+%26%3Dsecret&cols=80&rows=24&timeout=1800'],
    ['https', 'abc', 132, 43, 1800, 'wss://console.test:8000/api/terminal/ws?token=abc&cols=132&rows=43&timeout=1800'],
    ['authentication off: no token member', null, 80, 24, 1800, 'ws://console.test:8000/api/terminal/ws?cols=80&rows=24&timeout=1800'],
    ['an empty token counts as none', '', 80, 24, 1800, 'ws://console.test:8000/api/terminal/ws?cols=80&rows=24&timeout=1800'],
    ['sizes kept inside the bounds', 'abc', 4, 200, 5, 'ws://console.test:8000/api/terminal/ws?token=abc&cols=10&rows=100&timeout=30'],
    ['large ones too', 'abc', 999, 1, 99999, 'ws://console.test:8000/api/terminal/ws?token=abc&cols=300&rows=5&timeout=3600'],
    ['a size not yet measured', 'abc', NaN, NaN, 1800, 'ws://console.test:8000/api/terminal/ws?token=abc&cols=80&rows=24&timeout=1800'],
  ])('%s', (scheme, token, cols, rows, timeout, expected) => {
    const protocol = scheme === 'https' ? 'https:' : 'http:';
    expect(terminalSocketUrl({ protocol, host: 'console.test:8000' }, token as string | null, cols as number, rows as number, timeout as number)).toBe(expected);
  });

  it.each([
    ['keep', { keep: true }, '&keep=1'],
    ['attach', { attach: '0123abcd' }, '&attach=0123abcd'],
    ['attach wins over keep', { keep: true, attach: 'ff00' }, '&attach=ff00'],
    ['neither', {}, ''],
  ])('a kept shell: %s', (_case, shell, tail) => {
    expect(terminalSocketUrl({ protocol: 'http:', host: 'h' }, null, 80, 24, 1800, shell)).toBe(`ws://h/api/terminal/ws?cols=80&rows=24&timeout=1800${tail}`);
  });

  it('reads back to the token as given', () => {
    const url = new URL(terminalSocketUrl({ protocol: 'http:', host: 'h' }, TOKEN, 80, 24));
    expect(url.searchParams.get('token')).toBe(TOKEN);
    expect(url.searchParams.get('timeout')).toBe('1800');
  });
});

describe('resizeMessage', () => {
  it.each([
    [100, 30, '{"type":"resize","cols":100,"rows":30}'],
    [3, 2, '{"type":"resize","cols":10,"rows":5}'],
    [80.4, 24.6, '{"type":"resize","cols":80,"rows":25}'],
  ])('%s by %s', (cols, rows, expected) => expect(resizeMessage(cols, rows)).toBe(expected));
});

describe('parseServerMessage', () => {
  it.each([
    ['{"type":"connected","message":"Terminal session started"}', { type: 'connected', message: 'Terminal session started' }],
    ['{"type":"connected","message":"Terminal session started","session":"ab12"}', { type: 'connected', message: 'Terminal session started', session: 'ab12' }],
    ['{"type":"connected","message":"Terminal session resumed","session":"ab12","resumed":true}', { type: 'connected', message: 'Terminal session resumed', session: 'ab12', resumed: true }],
    ['{"type":"connected","message":"m","session":5,"resumed":"yes"}', { type: 'connected', message: 'm' }],
    ['{"type":"exit","code":3}', { type: 'exit', code: 3 }],
    ['{"type":"data","content":"$ "}', { type: 'data', content: '$ ' }],
    ['{"type":"data","content":""}', { type: 'data', content: '' }],
    ['{"type":"exit","code":0}', { type: 'exit', code: 0 }],
    ['{"type":"exit","reason":"idle_timeout","message":"No input for 30s"}', { type: 'exit', reason: 'idle_timeout', message: 'No input for 30s' }],
    ['{"type":"exit","reason":"idle_timeout","message":"Idle timeout (31s >= 30s)"}', { type: 'exit', reason: 'idle_timeout', message: 'Idle timeout (31s >= 30s)' }],
    ['{"type":"exit"}', { type: 'exit', code: 0 }],
    ['{"type":"data"}', null],
    ['{"type":"data","content":5}', null],
    ['{"type":"pong"}', null],
    ['{"content":"x"}', null],
    ['[1,2]', null],
    ['null', null],
    ['not json', null],
    ['', null],
  ])('%s', (frame, expected) => expect(parseServerMessage(frame)).toEqual(expected));

  it('takes no binary frame', () => expect(parseServerMessage(new ArrayBuffer(2))).toBeNull());
});

const connecting: Phase = { phase: 'connecting' };
const open: Phase = { phase: 'open' };
const msg = (frame: string): SocketEvent => ({ kind: 'message', message: parseServerMessage(frame)! });
const close = (code: number): SocketEvent => ({ kind: 'close', code });

describe('nextPhase', () => {
  it.each<[string, Phase, SocketEvent, Phase['phase'], string | null]>([
    // case, from, event, to, reason ("" when none)
    ['connected', connecting, msg('{"type":"connected","message":"Terminal session started"}'), 'open', null],
    ['output keeps the session open', open, msg('{"type":"data","content":"x"}'), 'open', null],
    ['the shell ended', open, msg('{"type":"exit","code":0}'), 'ended', 'exit'],
    ['no input for the time-out', open, msg('{"type":"exit","reason":"idle_timeout","message":"No input for 1800s"}'), 'ended', 'idle'],
    ['refused token', connecting, close(1008), 'ended', 'refused'],
    ['server stopping', open, close(1001), 'ended', 'stopped'],
    ['server stopping before the shell came', connecting, close(1001), 'ended', 'stopped'],
    ['the server closed a running session', open, close(1000), 'ended', 'closed'],
    ['a connection dropped', open, close(1006), 'ended', 'lost'],
    ['a close without a code', open, close(1005), 'ended', 'lost'],
    ['a server error close', open, close(1011), 'ended', 'lost'],
    ['a network error', open, { kind: 'error' }, 'ended', 'lost'],
    ['the handshake failed', connecting, close(1006), 'ended', 'unreachable'],
    ['a kept shell that is gone', connecting, close(4404), 'ended', 'expired'],
    ['a kept shell taken over elsewhere', open, close(4409), 'ended', 'taken'],
    ['an error before the shell came', connecting, { kind: 'error' }, 'ended', 'unreachable'],
    ['the normal close after an exit keeps its reason', { phase: 'ended', reason: 'exit', message: 'The shell has ended.' }, close(1000), 'ended', 'exit'],
    ['a time-out after an exit keeps the first reason', { phase: 'ended', reason: 'exit', message: 'The shell has ended.' }, msg('{"type":"exit","reason":"idle_timeout","message":"No input for 30s"}'), 'ended', 'exit'],
    ['a drop after a time-out keeps it', { phase: 'ended', reason: 'idle', message: 'x' }, close(1006), 'ended', 'idle'],
  ])('%s', (_case, from, event, to, reason) => {
    const next = nextPhase(from, event);
    expect(next.phase).toBe(to);
    if (reason) expect(next).toMatchObject({ reason });
  });

  it.each<[SocketEvent, RegExp]>([
    [msg('{"type":"exit","code":0}'), /^The shell has ended\.$/],
    [msg('{"type":"exit","reason":"idle_timeout","message":"No input for 1800s"}'), /No input for 1800s/],
    [msg('{"type":"exit","reason":"idle_timeout","message":"Idle timeout (1805s >= 1800s)"}'), /Idle timeout \(1805s >= 1800s\)/],
    [msg('{"type":"exit","code":3}'), /^The shell has ended \(exit status 3\)\.$/],
    [close(4404), /no longer there/],
    [close(4409), /taken over by another window/],
    [close(1008), /refused the console token/],
    [close(1001), /server is stopping/],
    [close(1006), /connection to the server was lost/],
  ])('tells %j in words', (event, text) => {
    const next = nextPhase(open, event);
    expect(next.phase === 'ended' && next.message).toMatch(text);
  });
});

/** A socket the test drives: it records what the session sends. */
class FakeSocket implements SocketLike {
  readyState = 0;
  sent: unknown[] = [];
  closedWith: number | null = null;
  onopen: ((e: Event) => void) | null = null;
  onmessage: ((e: MessageEvent) => void) | null = null;
  onclose: ((e: CloseEvent) => void) | null = null;
  onerror: ((e: Event) => void) | null = null;
  constructor(readonly url: string) {}
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close(code?: number) {
    this.closedWith = code ?? null;
    this.readyState = 2;
  }
  open() {
    this.readyState = 1;
    this.onopen?.(new Event('open'));
  }
  receive(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) } as MessageEvent);
  }
  closed(code: number) {
    this.readyState = 3;
    this.onclose?.({ code } as CloseEvent);
  }
}

function start() {
  let socket!: FakeSocket;
  const phases: string[] = [];
  const output: string[] = [];
  const kept: [string, boolean][] = [];
  const session = new TerminalSession({
    onKept: (id, resumed) => kept.push([id, resumed]),
    url: 'ws://h/api/terminal/ws?cols=80&rows=24&timeout=1800',
    cols: 80,
    rows: 24,
    onPhase: (p) => phases.push(p.phase === 'ended' ? `ended:${p.reason}` : p.phase),
    onOutput: (text) => output.push(text),
    openSocket: (url) => (socket = new FakeSocket(url)),
  });
  return { session, socket, phases, output, kept };
}

describe('TerminalSession', () => {
  it('writes output, sends keystrokes and new sizes, and closes the socket itself after the shell ended', () => {
    const { session, socket, phases, output } = start();
    session.input('ls\r'); // not open yet: dropped
    socket.open();
    socket.receive({ type: 'connected', message: 'Terminal session started' });
    socket.receive({ type: 'data', content: '$ ' });
    session.input('echo hi\r');
    session.input('');
    session.resize(80, 24); // the size the server has: nothing sent
    session.resize(100, 30);
    session.resize(100, 30);
    expect(output).toEqual(['$ ']);
    expect(socket.sent).toEqual([
      { type: 'input', data: 'echo hi\r' },
      { type: 'resize', cols: 100, rows: 30 },
    ]);
    socket.receive({ type: 'exit', code: 0 });
    expect(phases).toEqual(['open', 'ended:exit']);
    expect(socket.closedWith).toBe(1000);
    session.input('more\r');
    socket.closed(1000);
    expect(phases).toEqual(['open', 'ended:exit']);
    expect(socket.sent).toHaveLength(2);
  });

  it('sends a size changed while the socket opened once the shell is there', () => {
    const { session, socket } = start();
    session.resize(120, 40);
    socket.open();
    expect(socket.sent).toEqual([]);
    socket.receive({ type: 'connected', message: 'Terminal session started' });
    expect(socket.sent).toEqual([{ type: 'resize', cols: 120, rows: 40 }]);
  });

  it('tells a refused token from the close code alone', () => {
    const { socket, phases } = start();
    socket.open();
    socket.closed(1008);
    expect(phases).toEqual(['ended:refused']);
  });

  it('hands over the id of a kept shell, and ends it on request', () => {
    const { session, socket, phases, kept } = start();
    socket.open();
    socket.receive({ type: 'connected', message: 'Terminal session resumed', session: 'ab12', resumed: true });
    expect(kept).toEqual([['ab12', true]]);
    session.end();
    expect(socket.sent).toEqual([{ type: 'end' }]);
    socket.closed(1000);
    expect(phases).toEqual(['open', 'ended:ended']);
  });

  it('says nothing more once left', () => {
    const { session, socket, phases } = start();
    socket.open();
    socket.receive({ type: 'connected', message: 'Terminal session started' });
    session.dispose();
    expect(socket.closedWith).toBe(1000);
    expect(socket.onclose).toBeNull();
    expect(phases).toEqual(['open']);
  });
});
