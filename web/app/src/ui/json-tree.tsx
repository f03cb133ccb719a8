// A folding view of a JSON document; matched locations are marked and their parents opened.
import { useMemo, useState } from 'preact/hooks';
import { locationKey, type Location } from '../lib/jsonpath';

interface Props {
  value: unknown;
  highlighted: Location[];
  onPick?: (path: Location) => void;
}

function scalar(value: unknown) {
  if (value === null) return <span class="j-null">null</span>;
  if (typeof value === 'string') return <span class="j-str">{JSON.stringify(value)}</span>;
  if (typeof value === 'number') return <span class="j-num">{String(value)}</span>;
  if (typeof value === 'boolean') return <span class="j-bool">{String(value)}</span>;
  return <span>{JSON.stringify(value)}</span>;
}

export function JsonTree({ value, highlighted, onPick }: Props) {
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
        <li class={hit ? 'j-hit' : undefined} data-path={key}>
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
      <li class={hit ? 'j-hit' : undefined} data-path={key}>
        <span class="j-line">
          <span class="j-toggle-space" />
          {label}
          {label && ': '}
          {scalar(v)}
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
