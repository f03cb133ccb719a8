// Messages for operators: field names by their labels, what a field allows instead of the
// validator's wording, one "Failed to …" where the server nests two, and a plain note for JSON
// that does not parse.

/** Words written in capitals in a label. */
const ACRONYMS: Record<string, string> = { id: 'ID', ids: 'IDs', dm: 'DM', api: 'API', url: 'URL', json: 'JSON', cpu: 'CPU' };

/** botToken -> "Bot token", dmHistoryLimit -> "DM history limit", model_name -> "Model name", apikey -> "API key". */
export function humanLabel(name: string): string {
  if (name.toLowerCase() === 'apikey') return 'API key';
  // An environment variable's name is its own label.
  if (/^[A-Z][A-Z0-9]*(_[A-Z0-9]+)+$/.test(name)) return name;
  const words = name
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .replace(/([A-Z]+)([A-Z][a-z])/g, '$1 $2')
    .split(/[\s_-]+/)
    .filter(Boolean)
    .map((w) => ACRONYMS[w.toLowerCase()] ?? w.toLowerCase());
  if (!words.length) return name;
  const [first, ...rest] = words;
  return [first.charAt(0).toUpperCase() + first.slice(1), ...rest].join(' ');
}

/** What the page knows about a field, to say what it allows. */
export interface FieldRule {
  label?: string;
  kind?: 'boolean' | 'choice' | 'text' | 'secret' | 'integer' | 'list' | 'json' | 'number';
  minimum?: number;
  maximum?: number;
  choices?: string[];
}

/** One complaint of the server's validator: a 422 entry, or a part of a channel report. */
export interface Complaint {
  msg: string;
  type?: string;
  ctx?: Record<string, unknown> | null;
}

const fmt = (n: number) => n.toLocaleString('en');

/** "Must be a whole number from 0 to 1000", "… 0 or more", "… 10 or less", or just the kind. */
export function numberRule(kind: 'integer' | 'number', minimum?: number, maximum?: number): string {
  const what = kind === 'integer' ? 'a whole number' : 'a number';
  if (minimum !== undefined && maximum !== undefined) return `Must be ${what} from ${fmt(minimum)} to ${fmt(maximum)}`;
  if (minimum !== undefined) return `Must be ${what}, ${fmt(minimum)} or more`;
  if (maximum !== undefined) return `Must be ${what}, ${fmt(maximum)} or less`;
  return `Must be ${what}`;
}

/** "'a', 'b' or 'c'" -> ["a", "b", "c"]. */
function choicesIn(text: string): string[] {
  return Array.from(text.matchAll(/'([^']*)'/g), (m) => m[1]);
}

function oneOf(choices: string[]): string {
  if (choices.length === 1) return `Must be ${choices[0]}`;
  return `Must be one of: ${choices.join(', ')}`;
}

const numberIn = (m: RegExpExecArray | null) => (m ? Number(m[1]) : undefined);

/**
 * A complaint as the operator reads it under the field, saying what is allowed. Member names
 * that a rule across fields quotes are replaced by their labels when `labels` gives them.
 */
export function complaintText(c: Complaint, rule: FieldRule = {}, labels: Record<string, string> = {}): string {
  const msg = c.msg.trim();
  const ctx = c.ctx ?? {};
  const kind = rule.kind === 'integer' || c.type?.startsWith('int') ? 'integer' : rule.kind === 'number' ? 'number' : null;
  if (c.type === 'missing' || msg === 'Field required') return 'Required';
  if (/^Input should be a valid integer/.test(msg)) return numberRule('integer', rule.minimum, rule.maximum);
  if (msg === 'Input should be a valid number') return numberRule('number', rule.minimum, rule.maximum);
  let m = /^Input should be greater than or equal to (-?[\d.e+]+)$/.exec(msg);
  if (m || c.type === 'greater_than_equal') {
    const min = typeof ctx.ge === 'number' ? ctx.ge : numberIn(m);
    return kind ? numberRule(kind, min, rule.maximum) : `Must be ${fmt(min ?? 0)} or more`;
  }
  m = /^Input should be less than or equal to (-?[\d.e+]+)$/.exec(msg);
  if (m || c.type === 'less_than_equal') {
    const max = typeof ctx.le === 'number' ? ctx.le : numberIn(m);
    return kind ? numberRule(kind, rule.minimum, max) : `Must be ${fmt(max ?? 0)} or less`;
  }
  if (msg === 'Input should be a valid boolean') return 'Must be on or off (true or false)';
  if (msg === 'Input should be a valid string') return 'Must be text';
  if (msg === 'Input should be a valid list') return 'Must be a list';
  if (/^Input should be a valid dictionary/.test(msg)) return 'Must be an object of named values ({…})';
  m = /^String should have at least (\d+) characters?$/.exec(msg);
  if (m) return m[1] === '1' ? 'Required: must not be empty' : `Must be at least ${m[1]} characters long`;
  m = /^String should have at most (\d+) characters?$/.exec(msg);
  if (m) return `Must be at most ${m[1]} characters long`;
  m = /^List should have at least (\d+) items?/.exec(msg);
  if (m) return `Must have at least ${m[1]} ${m[1] === '1' ? 'entry' : 'entries'}`;
  m = /^Input should be (.+)$/.exec(msg);
  if (m && (c.type === 'literal_error' || m[1].startsWith("'"))) {
    const choices = choicesIn(typeof ctx.expected === 'string' ? ctx.expected : m[1]);
    if (choices.length) return oneOf(choices);
  }
  m = /^Value error, (.+)$/s.exec(msg);
  let text = m ? m[1] : msg;
  for (const [name, label] of Object.entries(labels)) text = text.replace(new RegExp(`\\b${escapeRegExp(name)}\\b`, 'g'), label);
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function escapeRegExp(s: string) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/**
 * The parts of a channel settings report: "Invalid configuration: 2 validation errors for
 * TelegramChannelConfig: dmHistoryLimit: Input should be …; botToken: Field required". Each part
 * names its member path, or none for a rule across fields.
 */
export function reportParts(report: string): Array<{ path: string | null; msg: string }> {
  let body = report.replace(/^Invalid configuration:\s*/, '');
  body = body.replace(/^\d+ validation errors? for \w+:\s*/, '');
  const parts: Array<{ path: string | null; msg: string }> = [];
  for (const raw of body.split(/;\s+/)) {
    const text = raw.trim();
    if (!text) continue;
    const m = /^([A-Za-z_$][\w$-]*(?:\.[\w$-]+)*): (.+)$/s.exec(text);
    if (m && !/^Value error$/.test(m[1])) parts.push({ path: m[1], msg: m[2] });
    else parts.push({ path: null, msg: text });
  }
  return parts;
}

/**
 * One "Failed to …" where the server puts one in front of another: "Failed to fetch models:
 * Failed to fetch available models: Invalid or expired API key" -> "Failed to fetch models:
 * Invalid or expired API key". When the inner one is the last word, it is the more precise.
 */
export function collapsePrefixes(message: string): string {
  let text = message;
  for (let i = 0; i < 5; i++) {
    const m = /^(Failed to [^:\n]+): (Failed to [^:\n]+)(?:: ([\s\S]+))?$/.exec(text);
    if (!m) break;
    text = m[3] !== undefined ? `${m[1]}: ${m[3]}` : m[2];
  }
  return text;
}

/** Where a JSON text stops being JSON, and why, found by reading it the way JSON.parse does. */
export function jsonProblem(text: string): { reason: string; line: number; column: number } | null {
  let i = 0;
  const fail = (reason: string, at = i): never => {
    const before = text.slice(0, at);
    const line = before.split('\n').length;
    const column = Array.from(before.slice(before.lastIndexOf('\n') + 1)).length + 1;
    throw { reason, line, column };
  };
  const ws = () => {
    while (i < text.length && ' \t\n\r'.includes(text[i])) i++;
  };
  const what = (c: string | undefined) => (c === undefined ? 'the end of the text' : `“${c}”`);
  const unquoted = () => fail(`unexpected ${what(text[i])}: text needs double quotes ("like this")`);
  const word = (w: string) => {
    if (text.startsWith(w, i)) i += w.length;
    else if (w.startsWith(text.slice(i))) fail('the text ends before the value is complete', text.length);
    else unquoted();
  };
  const string = () => {
    const start = i;
    i++;
    for (;;) {
      if (i >= text.length) fail('a text in quotes is not closed', start);
      const c = text[i];
      if (c === '"') {
        i++;
        return;
      }
      if (c < ' ') fail(c === '\n' ? 'a line break inside quotes (write \\n)' : 'a control character inside quotes');
      if (c === '\\') {
        const e = text[i + 1];
        if (e === 'u') {
          if (!/^[0-9a-fA-F]{4}$/.test(text.slice(i + 2, i + 6))) fail('a \\u escape needs four hexadecimal digits');
          i += 6;
          continue;
        }
        if (e === undefined || !'"\\/bfnrt'.includes(e)) fail(`unknown escape \\${e ?? ''}`);
        i += 2;
        continue;
      }
      i++;
    }
  };
  const number = () => {
    const m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i));
    if (!m) return fail('not a valid number');
    i += m[0].length;
    if (/[\d.]/.test(text[i] ?? '')) fail('not a valid number (no leading zeros; digits after a point)');
  };
  const value = (depth: number): void => {
    if (depth > 500) fail('nested too deeply');
    ws();
    const c = text[i];
    if (c === '{') {
      i++;
      ws();
      if (text[i] === '}') {
        i++;
        return;
      }
      for (;;) {
        ws();
        if (text[i] === '}') fail('a comma before “}”: remove it');
        if (text[i] !== '"') fail(text[i] === "'" ? 'names need double quotes, not single' : `unexpected ${what(text[i])}: expected a name in double quotes`);
        string();
        ws();
        if (text[i] !== ':') fail(`unexpected ${what(text[i])}: expected “:” after the name`);
        i++;
        value(depth + 1);
        ws();
        if (text[i] === ',') {
          i++;
          continue;
        }
        if (text[i] === '}') {
          i++;
          return;
        }
        fail(`unexpected ${what(text[i])}: expected “,” or “}”`);
      }
    }
    if (c === '[') {
      i++;
      ws();
      if (text[i] === ']') {
        i++;
        return;
      }
      for (;;) {
        ws();
        if (text[i] === ']') fail('a comma before “]”: remove it');
        value(depth + 1);
        ws();
        if (text[i] === ',') {
          i++;
          continue;
        }
        if (text[i] === ']') {
          i++;
          return;
        }
        fail(`unexpected ${what(text[i])}: expected “,” or “]”`);
      }
    }
    if (c === '"') return string();
    if (c === "'") fail('text needs double quotes, not single');
    if (c === '-' || (c !== undefined && c >= '0' && c <= '9')) return number();
    if (c === 't') return word('true');
    if (c === 'f') return word('false');
    if (c === 'n') return word('null');
    if (c === undefined) fail(text.trim() === '' ? 'there is no value' : 'the text ends before the value is complete');
    if (/[A-Za-z]/.test(c)) unquoted();
    fail(`unexpected ${what(c)}: expected a value`);
  };
  try {
    value(0);
    ws();
    if (i < text.length) fail(`more after the value, from ${what(text[i])}`);
    return null;
  } catch (e) {
    if (e && typeof e === 'object' && 'reason' in e) return e as { reason: string; line: number; column: number };
    throw e;
  }
}

/** "Not valid JSON: <reason> (line 2, column 5)" for text that JSON.parse refused. */
export function jsonErrorText(text: string): string {
  const p = jsonProblem(text);
  if (!p) return 'Not valid JSON';
  const multiline = text.includes('\n');
  return `Not valid JSON: ${p.reason} (${multiline ? `line ${p.line}, ` : ''}column ${p.column})`;
}

/** JSON.parse with the plain message above instead of the browser's. */
export function parseJson(text: string): { ok: true; value: unknown } | { ok: false; message: string } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false, message: jsonErrorText(text) };
  }
}
