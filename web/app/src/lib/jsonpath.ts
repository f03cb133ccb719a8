// Where a JSONPath expression matches in a document, for highlighting the server's matches
// in the tree. The server evaluates the query; this only locates the common forms ($, .name,
// ['name'], [n], [*], .*, ..name, unions and slices). Anything else (filters, scripts) gives
// null: the matches are then listed but not marked in the tree.

export type PathKey = string | number;
export type Location = PathKey[];

type Step =
  | { kind: 'child'; keys: PathKey[] | '*' }
  | { kind: 'descend'; keys: PathKey[] | '*' }
  | { kind: 'slice'; start?: number; end?: number; step?: number };

function parseBracket(body: string): Step | null {
  const t = body.trim();
  if (t === '*') return { kind: 'child', keys: '*' };
  const slice = /^(-?\d+)?\s*:\s*(-?\d+)?(?:\s*:\s*(-?\d+))?$/.exec(t);
  if (slice) {
    return {
      kind: 'slice',
      start: slice[1] !== undefined ? Number(slice[1]) : undefined,
      end: slice[2] !== undefined ? Number(slice[2]) : undefined,
      step: slice[3] !== undefined ? Number(slice[3]) : undefined,
    };
  }
  const keys: PathKey[] = [];
  const re = /\s*(?:'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)"|(-?\d+))\s*(,|$)/y;
  let pos = 0;
  while (pos < t.length) {
    re.lastIndex = pos;
    const m = re.exec(t);
    if (!m) return null;
    if (m[1] !== undefined) keys.push(m[1].replace(/\\(.)/g, '$1'));
    else if (m[2] !== undefined) keys.push(m[2].replace(/\\(.)/g, '$1'));
    else keys.push(Number(m[3]));
    pos = re.lastIndex;
    if (m[4] === '') break;
  }
  return keys.length ? { kind: 'child', keys } : null;
}

export function parsePath(expression: string): Step[] | null {
  const s = expression.trim();
  if (!s.startsWith('$')) return null;
  const steps: Step[] = [];
  let i = 1;
  while (i < s.length) {
    if (s.startsWith('..', i)) {
      i += 2;
      if (s[i] === '*') {
        steps.push({ kind: 'descend', keys: '*' });
        i++;
      } else if (s[i] === '[') {
        const close = s.indexOf(']', i);
        if (close < 0) return null;
        const inner = parseBracket(s.slice(i + 1, close));
        if (!inner || inner.kind !== 'child') return null;
        steps.push({ kind: 'descend', keys: inner.keys });
        i = close + 1;
      } else {
        const m = /^[\p{L}\p{N}_-]+/u.exec(s.slice(i));
        if (!m) return null;
        steps.push({ kind: 'descend', keys: [m[0]] });
        i += m[0].length;
      }
    } else if (s[i] === '.') {
      i++;
      if (s[i] === '*') {
        steps.push({ kind: 'child', keys: '*' });
        i++;
        continue;
      }
      const m = /^[\p{L}\p{N}_-]+/u.exec(s.slice(i));
      if (!m) return null;
      steps.push({ kind: 'child', keys: [m[0]] });
      i += m[0].length;
    } else if (s[i] === '[') {
      // Quoted names may hold "]": find the closing bracket outside quotes.
      let j = i + 1;
      let quote: string | null = null;
      for (; j < s.length; j++) {
        const c = s[j];
        if (quote) {
          if (c === '\\') j++;
          else if (c === quote) quote = null;
        } else if (c === "'" || c === '"') quote = c;
        else if (c === ']') break;
      }
      if (j >= s.length) return null;
      const step = parseBracket(s.slice(i + 1, j));
      if (!step) return null;
      steps.push(step);
      i = j + 1;
    } else if (/\s/.test(s[i])) {
      i++;
    } else {
      return null;
    }
  }
  return steps;
}

function children(value: unknown, keys: PathKey[] | '*'): Array<[PathKey, unknown]> {
  const out: Array<[PathKey, unknown]> = [];
  if (Array.isArray(value)) {
    if (keys === '*') value.forEach((v, i) => out.push([i, v]));
    else
      for (const k of keys) {
        if (typeof k !== 'number') continue;
        const idx = k < 0 ? value.length + k : k;
        if (idx >= 0 && idx < value.length) out.push([idx, value[idx]]);
      }
  } else if (value && typeof value === 'object') {
    const obj = value as Record<string, unknown>;
    if (keys === '*') for (const k of Object.keys(obj)) out.push([k, obj[k]]);
    else for (const k of keys) if (typeof k === 'string' && Object.prototype.hasOwnProperty.call(obj, k)) out.push([k, obj[k]]);
  }
  return out;
}

function descendants(value: unknown, path: Location, out: Array<[Location, unknown]>) {
  out.push([path, value]);
  if (Array.isArray(value)) value.forEach((v, i) => descendants(v, [...path, i], out));
  else if (value && typeof value === 'object')
    for (const [k, v] of Object.entries(value as Record<string, unknown>)) descendants(v, [...path, k], out);
}

/** The locations the expression matches in `doc`, or null when its form is not understood here. */
export function locate(expression: string, doc: unknown): Location[] | null {
  const steps = parsePath(expression);
  if (!steps) return null;
  let current: Array<[Location, unknown]> = [[[], doc]];
  for (const step of steps) {
    const next: Array<[Location, unknown]> = [];
    for (const [path, value] of current) {
      if (step.kind === 'child') {
        for (const [k, v] of children(value, step.keys)) next.push([[...path, k], v]);
      } else if (step.kind === 'descend') {
        const all: Array<[Location, unknown]> = [];
        descendants(value, path, all);
        for (const [p, v] of all) for (const [k, c] of children(v, step.keys)) next.push([[...p, k], c]);
      } else if (Array.isArray(value)) {
        const n = value.length;
        const stepBy = step.step ?? 1;
        if (stepBy <= 0) return null;
        const norm = (x: number | undefined, d: number) => (x === undefined ? d : x < 0 ? Math.max(0, n + x) : Math.min(n, x));
        for (let i = norm(step.start, 0); i < norm(step.end, n); i += stepBy) next.push([[...path, i], value[i]]);
      }
    }
    current = next;
  }
  return current.map(([p]) => p);
}

/** The expression for a location: $.a.b[0]['odd key']. */
export function pathToExpression(path: Location): string {
  return (
    '$' +
    path
      .map((k) =>
        typeof k === 'number' ? `[${k}]` : /^[A-Za-z_][A-Za-z0-9_]*$/.test(k) ? `.${k}` : `['${k.replace(/\\/g, '\\\\').replace(/'/g, "\\'")}']`,
      )
      .join('')
  );
}

export function locationKey(path: Location): string {
  return JSON.stringify(path);
}

/** JSON text checked before it is sent: the value, or the parser's complaint. */
export function checkJson(text: string): { ok: true; value: unknown } | { ok: false; message: string } {
  if (text.trim() === '') return { ok: false, message: 'Enter a JSON value, for example "text", 42, true, null, [1, 2] or {"a": 1}' };
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch (e) {
    return { ok: false, message: (e as Error).message };
  }
}
