// Two versions of tarnwick.json side by side or interleaved. Secret values show masked, each
// with its own reveal: a version holds the provider key and the channels' tokens in clear.
import { useMemo } from 'preact/hooks';
import { countChanges, diffRows, foldUnchanged, unifiedRows, type DiffRow } from '../lib/diff-rows';
import { collectSecrets, isMaskable, isSecretName } from '../lib/secrets';
import { SecretValue } from './secret-value';

type Piece = string | { secret: string; label: string };

function secretsOf(text: string): Set<string> {
  try {
    return collectSecrets(JSON.parse(text));
  } catch {
    // A version that is not JSON still has its "name": "value" lines masked by name.
    return new Set();
  }
}

const STRING_TOKEN = /"(?:[^"\\]|\\.)*"/g;
const MEMBER_LINE = /^(\s*)("(?:[^"\\]|\\.)*")(\s*:\s*)(.*?)(,?)$/;

function decode(token: string): string | null {
  try {
    return JSON.parse(token) as string;
  } catch {
    return null;
  }
}

/** One line of a version, its secret values cut out: by member name, or as a known secret text. */
export function maskLine(line: string, known: ReadonlySet<string>): Piece[] {
  const member = MEMBER_LINE.exec(line);
  if (member) {
    const [, indent, keyToken, colon, value, comma] = member;
    const name = decode(keyToken) ?? '';
    const scalar = value !== '' && !/^[[{]/.test(value) && !/^(null|true|false|"")$/.test(value);
    if (scalar && (isSecretName(name) || (value.startsWith('"') && known.has(decode(value) ?? '')))) {
      return [indent + keyToken + colon, { secret: value, label: name }, comma];
    }
    return [line];
  }
  // An element of an array: a known secret text is masked wherever it stands.
  const pieces: Piece[] = [];
  let at = 0;
  for (const m of line.matchAll(STRING_TOKEN)) {
    const text = decode(m[0]);
    if (text === null || !isMaskable(text) || !known.has(text)) continue;
    pieces.push(line.slice(at, m.index), { secret: m[0], label: 'value' });
    at = m.index! + m[0].length;
  }
  if (at === 0) return [line];
  pieces.push(line.slice(at));
  return pieces;
}

function Line({ text, known }: { text: string | null | undefined; known: ReadonlySet<string> }) {
  if (!text) return <>{text ?? ''}</>;
  return (
    <>
      {maskLine(text, known).map((p) =>
        typeof p === 'string' ? (
          p
        ) : (
          <SecretValue label={p.label}>
            <span data-testid="diff-secret">{p.secret}</span>
          </SecretValue>
        ),
      )}
    </>
  );
}

export type DiffMode = 'split' | 'unified';

function Fold({ row, span }: { row: DiffRow; span: number }) {
  return (
    <tr class="d-fold">
      <td colSpan={span}>⋯ {row.hidden} unchanged lines</td>
    </tr>
  );
}

export function DiffView({ oldText, newText, mode, oldLabel, newLabel }: {
  oldText: string;
  newText: string;
  mode: DiffMode;
  oldLabel: string;
  newLabel: string;
}) {
  const rows = useMemo(() => diffRows(oldText, newText), [oldText, newText]);
  const known = useMemo(() => new Set([...secretsOf(oldText), ...secretsOf(newText)]), [oldText, newText]);
  const counts = countChanges(rows);
  const shown = useMemo(() => foldUnchanged(mode === 'split' ? rows : unifiedRows(rows)), [rows, mode]);
  if (counts.added === 0 && counts.removed === 0) return <p class="muted" data-testid="diff-same">No difference.</p>;
  return (
    <div class="diff" data-testid="diff">
      <p class="small">
        <span class="d-count-add">+{counts.added}</span> <span class="d-count-del">−{counts.removed}</span> lines
      </p>
      <div class="table-wrap">
        {mode === 'split' ? (
          <table class="diff-table split">
            <colgroup>
              <col class="d-no-col" />
              <col />
              <col class="d-no-col" />
              <col />
            </colgroup>
            <thead>
              <tr>
                <th colSpan={2}>{oldLabel}</th>
                <th colSpan={2}>{newLabel}</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((r) =>
                r.kind === 'fold' ? (
                  <Fold row={r} span={4} />
                ) : (
                  <tr class={`d-${r.kind}`}>
                    <td class="d-no">{r.oldNo ?? ''}</td>
                    <td class={`d-text ${r.kind === 'del' || r.kind === 'change' ? 'd-old' : ''}`}><Line text={r.oldText} known={known} /></td>
                    <td class="d-no">{r.newNo ?? ''}</td>
                    <td class={`d-text ${r.kind === 'add' || r.kind === 'change' ? 'd-new' : ''}`}><Line text={r.newText} known={known} /></td>
                  </tr>
                ),
              )}
            </tbody>
          </table>
        ) : (
          <table class="diff-table unified">
            <colgroup>
              <col class="d-no-col" />
              <col class="d-no-col" />
              <col class="d-sign-col" />
              <col />
            </colgroup>
            <tbody>
              {shown.map((r) =>
                r.kind === 'fold' ? (
                  <Fold row={r} span={4} />
                ) : (
                  <tr class={`d-${r.kind}`}>
                    <td class="d-no">{r.oldNo ?? ''}</td>
                    <td class="d-no">{r.newNo ?? ''}</td>
                    <td class="d-sign">{r.kind === 'add' ? '+' : r.kind === 'del' ? '−' : ' '}</td>
                    <td class={`d-text ${r.kind === 'add' ? 'd-new' : r.kind === 'del' ? 'd-old' : ''}`}><Line text={r.kind === 'add' ? r.newText : r.oldText} known={known} /></td>
                  </tr>
                ),
              )}
            </tbody>
          </table>
        )}
      </div>
    </div>
  );
}
