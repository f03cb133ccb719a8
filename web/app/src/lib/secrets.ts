// Which values are secrets, so the page shows them masked until the operator reveals one:
// provider keys, tokens, app and client secrets, passwords. The same rule serves the
// configuration tree, the query and set results, and the channel forms. The server keeps these
// out of its log by place (the provider key, the bot token, the DingTalk client secret, the
// Feishu app secret); the page goes by member name, so a secret anywhere else is masked too.
import type { JsonSchema } from '../api/endpoints';
import type { Location } from './jsonpath';

/** What a masked value shows: the same whatever its length, which it must not tell. */
export const MASK = '••••••••';

/** A member name whose last word is one of these holds a secret: botToken, appSecret, password. */
const SECRET_WORDS = new Set(['token', 'secret', 'secrets', 'password', 'passwords', 'passwd', 'passphrase', 'apikey', 'credential', 'credentials']);
/** "key" alone names any map member; these in front of it make it a secret: apiKey, VORQA_API_KEY. */
const KEY_KINDS = new Set(['api', 'secret', 'private', 'access', 'auth']);

/** botToken, bot_token, BOT-TOKEN, BotToken2 -> ["bot", "token"]; digits are dropped. */
export function nameWords(name: string): string[] {
  return name
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .replace(/([A-Z]+)([A-Z][a-z])/g, '$1 $2')
    .toLowerCase()
    .split(/[^a-z]+/)
    .filter(Boolean);
}

export function isSecretName(name: string): boolean {
  const words = nameWords(name);
  const last = words[words.length - 1];
  if (last === undefined) return false;
  if (SECRET_WORDS.has(last)) return true;
  if (words.length === 1 && last === 'authorization') return true;
  return last === 'key' && words.length > 1 && KEY_KINDS.has(words[words.length - 2]);
}

/** A record field is a secret by its name, or when its schema says so (a password format, write-only). */
export function isSecretField(name: string, schema: JsonSchema | undefined): boolean {
  if (isSecretName(name)) return true;
  const flagged = (s: JsonSchema | undefined): boolean => {
    if (!s) return false;
    const extra = s as JsonSchema & { format?: string; writeOnly?: boolean; 'x-secret'?: boolean };
    return extra.format === 'password' || extra.writeOnly === true || extra['x-secret'] === true || (s.anyOf ?? []).some(flagged);
  };
  return flagged(schema);
}

/** Whether a value at this place is a secret: some member name on the way names one. */
export function isSecretLocation(path: Location): boolean {
  return path.some((k) => typeof k === 'string' && isSecretName(k));
}

/** Text and numbers can be secrets; an empty text, null, true and false tell nothing. */
export function isMaskable(value: unknown): value is string | number {
  return (typeof value === 'string' && value !== '') || typeof value === 'number';
}

/** A bound on the secrets gathered from one document: the configuration holds a handful. */
const MAX_KNOWN = 1000;

/**
 * The secret texts of a document, found by the member-name rule. A value equal to one of them
 * is masked wherever it shows up again (a query result, a copy under another name).
 */
export function collectSecrets(doc: unknown): Set<string> {
  const found = new Set<string>();
  const walk = (v: unknown, secret: boolean, depth: number) => {
    if (found.size >= MAX_KNOWN || depth > 200) return;
    if (Array.isArray(v)) {
      for (const item of v) walk(item, secret, depth + 1);
    } else if (v && typeof v === 'object') {
      for (const [k, item] of Object.entries(v)) walk(item, secret || isSecretName(k), depth + 1);
    } else if (secret && isMaskable(v)) {
      found.add(String(v));
    }
  };
  walk(doc, false, 0);
  return found;
}

/** Whether `value` at `path` is shown masked: its place names a secret, or it is a known secret. */
export function shouldMask(value: unknown, path: Location, known: ReadonlySet<string> = EMPTY): boolean {
  if (!isMaskable(value)) return false;
  return isSecretLocation(path) || (typeof value === 'string' && known.has(value));
}

const EMPTY: ReadonlySet<string> = new Set();

/** Whether anything in `value` (at `path`) would show masked. */
export function containsSecret(value: unknown, path: Location, known: ReadonlySet<string> = EMPTY): boolean {
  if (!value || typeof value !== 'object') return shouldMask(value, path, known);
  const isArray = Array.isArray(value);
  return Object.entries(value).some(([k, c]) => containsSecret(c, [...path, isArray ? Number(k) : k], known));
}

/**
 * The last member name a JSONPath expression ends with ($.channels.telegram.botToken,
 * $..['appSecret']), or null: results of such a query are the values of that member.
 */
export function lastMemberName(expression: string): string | null {
  const m = /(?:\.|\[\s*['"])([^.[\]'"\s]+)['"]?\s*\]?\s*$/.exec(expression.trim());
  return m ? m[1] : null;
}
