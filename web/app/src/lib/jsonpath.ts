// JSONPath helpers of the configuration screen. The server evaluates every expression and
// names its matches by normalized paths ($['a'][0]['b']); this turns those back into tree
// locations, writes a location as an expression, and checks JSON values before they are sent.

export type PathKey = string | number;
export type Location = PathKey[];

const SHORT_ESCAPES: Record<string, string> = { b: '\b', f: '\f', n: '\n', r: '\r', t: '\t', "'": "'", '\\': '\\' };

/**
 * The location a normalized path names, or null when the text is not one. Only the normalized
 * form is read: `$`, then `['name']` (escapes \' \\ \b \f \n \r \t \uXXXX) and `[n]` with n a
 * decimal index without leading zeros. Spaces, double quotes, wildcards and the like are refused.
 */
export function parseNormalizedPath(text: string): Location | null {
  if (text[0] !== '$') return null;
  const path: Location = [];
  let i = 1;
  while (i < text.length) {
    if (text[i] !== '[') return null;
    i++;
    if (text[i] === "'") {
      i++;
      let name = '';
      for (;;) {
        if (i >= text.length) return null;
        const c = text[i];
        if (c === "'") break;
        if (c === '\\') {
          const e = text[i + 1];
          if (e === 'u') {
            const hex = text.slice(i + 2, i + 6);
            if (!/^[0-9a-fA-F]{4}$/.test(hex)) return null;
            name += String.fromCharCode(parseInt(hex, 16));
            i += 6;
          } else if (e !== undefined && Object.prototype.hasOwnProperty.call(SHORT_ESCAPES, e)) {
            name += SHORT_ESCAPES[e];
            i += 2;
          } else return null;
          continue;
        }
        // Control characters are always escaped in the normalized form.
        if (c < ' ') return null;
        name += c;
        i++;
      }
      if (text[i + 1] !== ']') return null;
      path.push(name);
      i += 2;
    } else {
      const m = /^(0|[1-9][0-9]*)\]/.exec(text.slice(i, i + 20));
      if (!m) return null;
      const index = Number(m[1]);
      if (!Number.isSafeInteger(index)) return null;
      path.push(index);
      i += m[0].length;
    }
  }
  return path;
}

/** The index in `text` (UTF-16 units) of the character holding UTF-8 byte `offset`; past the end gives text.length. */
export function utf8OffsetToIndex(text: string, offset: number): number {
  let bytes = 0;
  let i = 0;
  while (i < text.length) {
    const cp = text.codePointAt(i)!;
    const size = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (bytes + size > offset) return i;
    bytes += size;
    i += cp > 0xffff ? 2 : 1;
  }
  return text.length;
}

// A quoted name: quote and backslash escaped, control characters as \uXXXX (never raw).
function quoteName(name: string): string {
  return name.replace(/[\\'\u0000-\u001f]/g, (c) => (c === '\\' || c === "'" ? '\\' + c : '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')));
}

/** The expression for a location: $.a.b[0]['odd key']. */
export function pathToExpression(path: Location): string {
  return (
    '$' +
    path
      .map((k) => (typeof k === 'number' ? `[${k}]` : /^[A-Za-z_][A-Za-z0-9_]*$/.test(k) ? `.${k}` : `['${quoteName(k)}']`))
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
