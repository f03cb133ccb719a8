// A folding view of a JSON document; matched locations are marked and their parents opened.
// Secrets (by member name, or equal to one found so) show masked, each with its own reveal;
// unfolding never reveals one.
import { Fragment } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import { locationKey, type Location } from '../lib/jsonpath';
import { collectSecrets, containsSecret, shouldMask } from '../lib/secrets';
import { SecretValue } from './secret-value';

interface Props {
  value: unknown;
  highlighted: Location[];
  onPick?: (path: Location) => void;
}

function plainScalar(value: unknown) {
  if (value === null) return <span class="j-null">null</span>;
  if (typeof value === 'string') return <span class="j-str">{JSON.stringify(value)}</span>;
  if (typeof value === 'number') return <span class="j-num">{String(value)}</span>;
  if (typeof value === 'boolean') return <span class="j-bool">{String(value)}</span>;
  return <span>{JSON.stringify(value)}</span>;
}

/** A scalar as the tree and the results show it: masked when it is a secret. */
function scalar(value: unknown, path: Location, known: ReadonlySet<string>) {
  if (!shouldMask(value, path, known)) return plainScalar(value);
  const name = [...path].reverse().find((k) => typeof k === 'string');
  return <SecretValue label={typeof name === 'string' ? name : 'value'}>{plainScalar(value)}</SecretValue>;
}

/**
 * A JSON value as indented text (a query result, a value before and after a set), its secrets
 * masked like the tree's. `at` is where the value sits in the document, when known; `known` are
 * secret texts of the document, masked wherever they appear.
 */
export function JsonValue({ value, at = [], known }: { value: unknown; at?: Location; known?: ReadonlySet<string> }) {
  const secrets = known ?? EMPTY;
  // Most results hold no secret: they stay one text, however large.
  if (!containsSecret(value, at, secrets)) return <pre class="output json-value">{JSON.stringify(value, null, 2)}</pre>;
  const render = (v: unknown, path: Location, indent: string): preact.ComponentChildren => {
    if (!v || typeof v !== 'object') return scalar(v, path, secrets);
    const isArray = Array.isArray(v);
    const entries = Object.entries(v);
    const [open, close] = isArray ? ['[', ']'] : ['{', '}'];
    if (entries.length === 0) return open + close;
    const inner = indent + '  ';
    return (
      <>
        {open}
        {entries.map(([k, c], i) => (
          <Fragment key={k}>
            {'\n' + inner}
            {!isArray && JSON.stringify(k) + ': '}
            {render(c, [...path, isArray ? Number(k) : k], inner)}
            {i < entries.length - 1 ? ',' : ''}
          </Fragment>
        ))}
        {'\n' + indent + close}
      </>
    );
  };
  return <pre class="output json-value">{render(value, at, '')}</pre>;
}

const EMPTY: ReadonlySet<string> = new Set();

export function JsonTree({ value, highlighted, onPick }: Props) {
  const known = useMemo(() => collectSecrets(value), [value]);
  // Open: the root's members and every parent of a match; the operator's toggles on top.
  const marked = useMemo(() => new Set(highlighted.map(locationKey)), [highlighted]);
  const autoOpen = useMemo(() => {
    const s = new Set<string>([locationKey([])]);
    for (const h of highlighted) for (let i = 0; i < h.length; i++) s.add(locationKey(h.slice(0, i)));
    return s;
  }, [highlighted]);
  const [toggled, setToggled] = useState<Map<string, boolean>>(new Map());
  const isOpen = (key: string) => toggled.get(key) ?? autoOpen.has(key);
  const toggle = (key: string) => setToggled(new Map(toggled).set(key, !isOpen(key)));
  const setAll = (open: boolean) => {
    const m = new Map<string, boolean>();
    const walk = (v: unknown, p: Location) => {
      if (v && typeof v === 'object') {
        m.set(locationKey(p), open || p.length === 0);
        for (const [k, c] of Object.entries(v)) walk(c, [...p, Array.isArray(v) ? Number(k) : k]);
      }
    };
    walk(value, []);
    setToggled(m);
  };

  const node = (v: unknown, path: Location, name: string | number | null, last: boolean): preact.JSX.Element => {
    const key = locationKey(path);
    const hit = marked.has(key);
    const label =
      name === null ? null : (
        <button type="button" class="j-key" title="Use this path" onClick={() => onPick?.(path)}>
          {typeof name === 'number' ? name : JSON.stringify(name)}
        </button>
      );
    const comma = last ? '' : ',';
    if (v && typeof v === 'object') {
      const entries = Object.entries(v);
      const isArray = Array.isArray(v);
      const [open, close] = isArray ? ['[', ']'] : ['{', '}'];
      const expanded = isOpen(key);
      return (
        <li key={key} class={hit ? 'j-hit' : undefined} data-path={key}>
          <span class="j-line">
            <button type="button" class="j-toggle" aria-expanded={expanded} aria-label={expanded ? 'Fold' : 'Unfold'} onClick={() => toggle(key)} disabled={entries.length === 0}>
              {entries.length === 0 ? '' : expanded ? '▾' : '▸'}
            </button>
            {label}
            {label && ': '}
            {open}
            {!expanded && entries.length > 0 && (
              <span class="j-summary">
                {' '}
                {entries.length} {isArray ? (entries.length === 1 ? 'item' : 'items') : entries.length === 1 ? 'member' : 'members'}{' '}
              </span>
            )}
            {(!expanded || entries.length === 0) && close + comma}
          </span>
          {expanded && entries.length > 0 && (
            <>
              <ul class="j-children">{entries.map(([k, c], i) => node(c, [...path, isArray ? Number(k) : k], isArray ? Number(k) : k, i === entries.length - 1))}</ul>
              <span class="j-line j-close">{close + comma}</span>
            </>
          )}
        </li>
      );
    }
    return (
      <li key={key} class={hit ? 'j-hit' : undefined} data-path={key}>
        <span class="j-line">
          <span class="j-toggle-space" />
          {label}
          {label && ': '}
          {scalar(v, path, known)}
          {comma}
        </span>
      </li>
    );
  };

  return (
    <div class="json-tree">
      <div class="row small">
        <button type="button" class="button small" onClick={() => setAll(true)}>
          Unfold all
        </button>
        <button type="button" class="button small" onClick={() => setAll(false)}>
          Fold all
        </button>
        {highlighted.length > 0 && <span class="muted">{highlighted.length} marked</span>}
      </div>
      <ul class="j-root" data-testid="json-tree">{node(value, [], null, true)}</ul>
    </div>
  );
}
