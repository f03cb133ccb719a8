// A shell on the server in the browser, sized to the window and resized with it. The shell is
// a kept one: a reload, a network drop or a closed lid leaves it running on the server for a
// while, and the screen takes it back by itself (its id lives in this tab's session storage),
// repainting from the output the server replays. "End shell" ends it for good. When a session
// ends (the shell exited, no input for too long, the kept shell is gone, the server stops) a
// banner says why and offers a new one.
import '@xterm/xterm/css/xterm.css';
import { FitAddon } from '@xterm/addon-fit';
import { Terminal, type ITheme } from '@xterm/xterm';
import { useEffect, useRef, useState } from 'preact/hooks';
import { tokenStore } from '../api/client';
import { IDLE_TIMEOUT, TerminalSession, terminalSocketUrl, type EndReason, type Phase } from '../lib/terminal';

// Dark in both themes of the page: the shell's own colours are made for a dark ground.
const THEME: ITheme = {
  background: '#15191e',
  foreground: '#dde2e8',
  cursor: '#8fb4f5',
  cursorAccent: '#15191e',
  selectionBackground: '#3b5b8f',
  black: '#2a2f37',
  red: '#f07b72',
  green: '#6fcf8e',
  yellow: '#e6c15a',
  blue: '#79a6f2',
  magenta: '#d39af0',
  cyan: '#5fc8d0',
  white: '#d5dae1',
  brightBlack: '#6b7482',
  brightRed: '#ff9a91',
  brightGreen: '#8ee6a8',
  brightYellow: '#f5d67c',
  brightBlue: '#9cc0ff',
  brightMagenta: '#e4b6fa',
  brightCyan: '#83dde3',
  brightWhite: '#f4f6f8',
};

const FONT = "'DejaVu Sans Mono', ui-monospace, 'SFMono-Regular', Menlo, Consolas, monospace";
/** Narrow frames take a smaller font, so that a phone still has some forty columns. */
const fontSizeFor = (width: number) => (width < 480 ? 12 : 14);
const RESIZE_DELAY_MS = 80;
const isMac = typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform);

const PHASE_LABEL: Record<Phase['phase'], string> = { connecting: 'Connecting…', open: 'Connected', ended: 'Ended' };

/** Where this tab keeps the id of its kept shell: a reload finds it, another tab does not. */
const KEPT_SHELL_KEY = 'tarnwick-console.terminal-shell';
function keptShell(): string | null {
  try {
    return sessionStorage.getItem(KEPT_SHELL_KEY);
  } catch {
    return null;
  }
}
function rememberShell(id: string | null) {
  try {
    if (id) sessionStorage.setItem(KEPT_SHELL_KEY, id);
    else sessionStorage.removeItem(KEPT_SHELL_KEY);
  } catch {
    /* storage off: the shell is simply not taken back after a reload */
  }
}
/** Ends after which the kept shell is gone for good. */
const SHELL_GONE: EndReason[] = ['exit', 'idle', 'ended', 'stopped', 'expired'];
/** A dropped connection is taken up again by itself: waits between tries, then the banner. */
const RETRY_DELAYS_MS = [300, 1000, 2000, 4000, 8000, 15000];
const NOTICE_MS = 6000;

/** Puts the terminal's selection on the clipboard, also where the page is not a secure context. */
function copySelection(term: Terminal) {
  const text = term.getSelection();
  if (!text) return;
  if (navigator.clipboard && window.isSecureContext) {
    navigator.clipboard.writeText(text).catch(() => document.execCommand('copy'));
  } else {
    // The terminal answers the copy event with its selection.
    document.execCommand('copy');
  }
}

export default function TerminalScreen() {
  const hostRef = useRef<HTMLDivElement>(null);
  const termRef = useRef<Terminal | null>(null);
  const fitRef = useRef<FitAddon | null>(null);
  const sessionRef = useRef<TerminalSession | null>(null);
  const reconnectRef = useRef<HTMLButtonElement>(null);
  const [phase, setPhase] = useState<Phase>({ phase: 'connecting' });
  const [notice, setNotice] = useState<string | null>(null);
  const retryRef = useRef<{ attempt: number; timer?: ReturnType<typeof setTimeout> }>({ attempt: 0 });
  const noticeTimer = useRef<ReturnType<typeof setTimeout>>();

  const tell = (text: string | null) => {
    clearTimeout(noticeTimer.current);
    setNotice(text);
    if (text) noticeTimer.current = setTimeout(() => setNotice(null), NOTICE_MS);
  };

  const fit = () => {
    const host = hostRef.current;
    const term = termRef.current;
    if (!host || !term || host.clientWidth === 0) return;
    const size = fontSizeFor(host.clientWidth);
    if (term.options.fontSize !== size) term.options.fontSize = size;
    fitRef.current?.fit();
  };

  const onPhase = (next: Phase) => {
    const retry = retryRef.current;
    if (next.phase === 'open') retry.attempt = 0;
    if (next.phase === 'ended') {
      const dropped = next.reason === 'lost' || next.reason === 'unreachable';
      if (dropped && keptShell() && retry.attempt < RETRY_DELAYS_MS.length) {
        // The shell waits on the server: take it back as soon as the network lets us.
        setPhase({ phase: 'connecting' });
        tell('The connection dropped: reconnecting to your shell…');
        clearTimeout(retry.timer);
        retry.timer = setTimeout(connect, RETRY_DELAYS_MS[retry.attempt++]);
        return;
      }
      if (SHELL_GONE.includes(next.reason)) rememberShell(null);
      tell(null);
    }
    setPhase(next);
  };

  const connect = () => {
    const term = termRef.current;
    if (!term) return;
    clearTimeout(retryRef.current.timer);
    retryRef.current.timer = undefined;
    sessionRef.current?.dispose();
    fit();
    setPhase({ phase: 'connecting' });
    const attach = keptShell();
    sessionRef.current = new TerminalSession({
      url: terminalSocketUrl(location, tokenStore.get(), term.cols, term.rows, IDLE_TIMEOUT, attach ? { attach } : { keep: true }),
      cols: term.cols,
      rows: term.rows,
      onPhase,
      onOutput: (text) => term.write(text),
      onKept: (id, resumed) => {
        rememberShell(id);
        if (resumed) {
          // The replay that follows repaints the screen from the shell's recent output.
          term.reset();
          tell('Reconnected: the shell kept running, its recent output is shown again.');
        }
      },
    });
  };

  useEffect(() => {
    const host = hostRef.current!;
    const term = new Terminal({
      fontFamily: FONT,
      fontSize: fontSizeFor(host.clientWidth),
      cursorBlink: true,
      scrollback: 5000,
      theme: THEME,
    });
    const fitAddon = new FitAddon();
    term.loadAddon(fitAddon);
    termRef.current = term;
    fitRef.current = fitAddon;
    term.open(host);
    const showSize = () => {
      host.dataset.cols = String(term.cols);
      host.dataset.rows = String(term.rows);
    };
    term.onData((data) => sessionRef.current?.input(data));
    term.onResize(({ cols, rows }) => {
      showSize();
      sessionRef.current?.resize(cols, rows);
    });
    // Ctrl+Shift+C copies the selection and Ctrl+Shift+V pastes (the browser's paste reaches
    // the terminal); Ctrl+C and Ctrl+V stay the shell's. On a Mac, Cmd+C and Cmd+V work as usual.
    term.attachCustomKeyEventHandler((e) => {
      if (!(e.ctrlKey && e.shiftKey) || e.altKey || e.metaKey) return true;
      const key = e.key.toLowerCase();
      if (key === 'c') {
        if (e.type === 'keydown') {
          e.preventDefault();
          copySelection(term);
        }
        return false;
      }
      return key !== 'v';
    });
    fit();
    showSize();
    connect();

    let timer: ReturnType<typeof setTimeout> | undefined;
    const observer = new ResizeObserver(() => {
      clearTimeout(timer);
      timer = setTimeout(fit, RESIZE_DELAY_MS);
    });
    observer.observe(host);
    // A network back (a lid opened, a phone out of a tunnel) is the moment to take the shell back.
    const online = () => {
      const now = sessionRef.current?.phase;
      if (keptShell() && (retryRef.current.timer !== undefined || (now?.phase === 'ended' && now.reason === 'lost'))) {
        retryRef.current.attempt = 0;
        connect();
      }
    };
    window.addEventListener('online', online);
    // After the shell's own move of the focus to the heading.
    const frame = requestAnimationFrame(() => term.focus());
    return () => {
      window.removeEventListener('online', online);
      clearTimeout(retryRef.current.timer);
      clearTimeout(noticeTimer.current);
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      observer.disconnect();
      sessionRef.current?.dispose();
      sessionRef.current = null;
      term.dispose();
      termRef.current = null;
      fitRef.current = null;
    };
  }, []);

  // An ended session hands the keyboard to Reconnect: the terminal keeps Tab for the shell.
  useEffect(() => {
    const term = termRef.current;
    if (!term) return;
    const over = phase.phase === 'ended';
    term.options.cursorBlink = !over;
    const at = document.activeElement;
    if (over && (!at || at === document.body || hostRef.current?.contains(at))) reconnectRef.current?.focus();
  }, [phase]);

  const reconnect = () => {
    const term = termRef.current;
    if (!term) return;
    retryRef.current.attempt = 0;
    // A new shell: the old session's text stays above, marked off from the new one. A kept
    // shell taken back repaints the screen from its replay instead.
    if (!keptShell()) term.write('\r\n\x1b[2m── new session ──\x1b[0m\r\n');
    connect();
    term.focus();
  };

  const endShell = () => {
    sessionRef.current?.end();
    termRef.current?.focus();
  };

  const ended = phase.phase === 'ended' ? phase : null;
  const resumable = ended && !SHELL_GONE.includes(ended.reason) && keptShell() !== null;
  const againLabel = ended?.reason === 'taken' ? 'Take it back' : resumable ? 'Reconnect' : 'New shell';
  const copyKeys = isMac ? '⌘C' : 'Ctrl+Shift+C';
  const pasteKeys = isMac ? '⌘V' : 'Ctrl+Shift+V';

  return (
    <section class="terminal-screen">
      <div class="section-head">
        <h1 tabIndex={-1}>Terminal</h1>
        <span
          class={`pill ${phase.phase === 'open' ? 'ok' : ended && ended.reason !== 'exit' ? 'bad' : ''}`}
          data-testid="terminal-status"
          data-phase={phase.phase}
          role="status"
        >
          {PHASE_LABEL[phase.phase]}
        </span>
        {phase.phase === 'open' && (
          <button class="button small" onClick={endShell} data-testid="terminal-end" title="End the shell and everything running in it">
            End shell
          </button>
        )}
      </div>
      {notice && !ended && (
        <p class="muted small terminal-notice" role="status" data-testid="terminal-notice">
          {notice}
        </p>
      )}
      {ended && (
        <div class={`result terminal-banner ${ended.reason === 'exit' ? '' : 'bad'}`} role="alert" data-testid="terminal-banner" data-reason={ended.reason}>
          <p data-testid="terminal-message">{ended.message}</p>
          <button ref={reconnectRef} class="button primary" onClick={reconnect} data-testid="terminal-reconnect">
            {againLabel}
          </button>
        </div>
      )}
      <div class="terminal-frame">
        <div ref={hostRef} class="terminal-host" data-testid="terminal" />
      </div>
      <p class="muted small terminal-hint">
        Select to copy with {copyKeys}; paste with {pasteKeys}. The shell keeps running for a while when you leave this screen, reload the page or
        lose the connection, and this tab takes it back; it ends with End shell or after {IDLE_TIMEOUT / 60} minutes without input.
      </p>
    </section>
  );
}
