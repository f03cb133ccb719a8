// A shell on the server in the browser: one session per visit of this screen, sized to the
// window and resized with it. When the session ends (the shell exited, no input for too long,
// the connection was lost or refused, the server stops) a banner says why and offers a new one.
import '@xterm/xterm/css/xterm.css';
import { FitAddon } from '@xterm/addon-fit';
import { Terminal, type ITheme } from '@xterm/xterm';
import { useEffect, useRef, useState } from 'preact/hooks';
import { tokenStore } from '../api/client';
import { IDLE_TIMEOUT, TerminalSession, terminalSocketUrl, type Phase } from '../lib/terminal';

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

  const fit = () => {
    const host = hostRef.current;
    const term = termRef.current;
    if (!host || !term || host.clientWidth === 0) return;
    const size = fontSizeFor(host.clientWidth);
    if (term.options.fontSize !== size) term.options.fontSize = size;
    fitRef.current?.fit();
  };

  const connect = () => {
    const term = termRef.current;
    if (!term) return;
    sessionRef.current?.dispose();
    fit();
    setPhase({ phase: 'connecting' });
    sessionRef.current = new TerminalSession({
      url: terminalSocketUrl(location, tokenStore.get(), term.cols, term.rows, IDLE_TIMEOUT),
      cols: term.cols,
      rows: term.rows,
      onPhase: setPhase,
      onOutput: (text) => term.write(text),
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
    // After the shell's own move of the focus to the heading.
    const frame = requestAnimationFrame(() => term.focus());
    return () => {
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
    // The old session's text stays above, marked off from the new one.
    term.write('\r\n\x1b[2m── new session ──\x1b[0m\r\n');
    connect();
    term.focus();
  };

  const ended = phase.phase === 'ended' ? phase : null;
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
      </div>
      {ended && (
        <div class={`result terminal-banner ${ended.reason === 'exit' ? '' : 'bad'}`} role="alert" data-testid="terminal-banner" data-reason={ended.reason}>
          <p data-testid="terminal-message">{ended.message}</p>
          <button ref={reconnectRef} class="button primary" onClick={reconnect} data-testid="terminal-reconnect">
            Reconnect
          </button>
        </div>
      )}
      <div class="terminal-frame">
        <div ref={hostRef} class="terminal-host" data-testid="terminal" />
      </div>
      <p class="muted small terminal-hint">
        Select to copy with {copyKeys}; paste with {pasteKeys}. The shell ends when you leave this screen or after {IDLE_TIMEOUT / 60} minutes without
        input.
      </p>
    </section>
  );
}
