// Forms from the server's record schemas: which input each field gets, the values a form
// starts with, the settings it sends, the checks it makes before sending, and where the
// server's complaints belong.
import type { JsonSchema } from '../api/endpoints';

export type FieldKind = 'boolean' | 'choice' | 'text' | 'secret' | 'integer' | 'list' | 'json';

export interface FieldSpec {
  name: string;
  label: string;
  kind: FieldKind;
  required: boolean;
  nullable: boolean;
  choices: string[];
  defaultValue: unknown;
  description: string;
  minLength?: number;
  minimum?: number;
}

/** Form values are what the inputs hold: text, or a flag for checkboxes. */
export type FormValues = Record<string, string | boolean>;

const SECRET_NAME = /(token|secret|password|passwd|api_?key)/i;

export function isSecretName(name: string): boolean {
  return SECRET_NAME.test(name);
}

function label(name: string, schema: JsonSchema): string {
  if (schema.title && schema.title.toLowerCase() !== name.toLowerCase()) return schema.title;
  // botToken -> Bot token, dmHistoryLimit -> Dm history limit
  const words = name.replace(/([a-z0-9])([A-Z])/g, '$1 $2').replace(/_/g, ' ').toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

/** The field's kind and choices, looking through a nullable `anyOf`. */
export function fieldFromSchema(name: string, schema: JsonSchema, required: boolean): FieldSpec {
  let inner = schema;
  let nullable = false;
  if (schema.anyOf) {
    const others = schema.anyOf.filter((s) => s.type !== 'null');
    nullable = others.length < schema.anyOf.length;
    inner = others.length === 1 ? others[0] : { anyOf: others };
  }
  let kind: FieldKind;
  let choices: string[] = [];
  if (inner.enum) {
    kind = 'choice';
    choices = inner.enum.map(String);
  } else if (inner.type === 'boolean') kind = 'boolean';
  else if (inner.type === 'integer') kind = 'integer';
  else if (inner.type === 'string') kind = isSecretName(name) ? 'secret' : 'text';
  else if (inner.type === 'array' && inner.items?.type === 'string') kind = 'list';
  else kind = 'json';
  return {
    name,
    label: label(name, schema),
    kind,
    required,
    nullable,
    choices,
    defaultValue: schema.default,
    description: schema.description ?? '',
    minLength: inner.minLength,
    minimum: inner.minimum,
  };
}

export function fieldsFromSchema(schema: JsonSchema): FieldSpec[] {
  const required = new Set(schema.required ?? []);
  return Object.entries(schema.properties ?? {}).map(([name, s]) => fieldFromSchema(name, s, required.has(name)));
}

function toInput(field: FieldSpec, value: unknown): string | boolean {
  if (field.kind === 'boolean') return typeof value === 'boolean' ? value : field.defaultValue === true;
  if (value === undefined || value === null) return '';
  if (field.kind === 'list') return Array.isArray(value) ? value.join('\n') : JSON.stringify(value);
  if (field.kind === 'json') return JSON.stringify(value, null, 2);
  return String(value);
}

/** What the inputs start with: the stored entry, else each field's default. */
export function initialValues(fields: FieldSpec[], stored: Record<string, unknown> | null): FormValues {
  const values: FormValues = {};
  for (const f of fields) {
    const v = stored && f.name in stored ? stored[f.name] : f.defaultValue;
    values[f.name] = toInput(f, v);
  }
  return values;
}

type Converted = { ok: true; value: unknown } | { ok: false; error: string } | { ok: true; empty: true };

function convert(field: FieldSpec, input: string | boolean): Converted {
  if (field.kind === 'boolean') return { ok: true, value: input === true };
  const text = String(input);
  if (text.trim() === '') return { ok: true, empty: true };
  switch (field.kind) {
    case 'integer': {
      if (!/^-?\d+$/.test(text.trim())) return { ok: false, error: 'Enter a whole number' };
      return { ok: true, value: Number(text.trim()) };
    }
    case 'list':
      return { ok: true, value: text.split(/[\n,]/).map((s) => s.trim()).filter(Boolean) };
    case 'json':
      try {
        return { ok: true, value: JSON.parse(text) };
      } catch (e) {
        return { ok: false, error: `Not valid JSON: ${(e as Error).message}` };
      }
    default:
      return { ok: true, value: text };
  }
}

export interface BuiltSettings {
  config: Record<string, unknown>;
  errors: Record<string, string>;
}

/**
 * The settings a form sends. A secret the operator did not touch goes as "" so the stored
 * one is kept; a field left at its default on a new entry is left out, so the file holds
 * only what was chosen; an emptied optional field is cleared with null.
 */
export function buildSettings(
  fields: FieldSpec[],
  values: FormValues,
  stored: Record<string, unknown> | null,
  touched: Set<string>,
): BuiltSettings {
  const config: Record<string, unknown> = {};
  const errors: Record<string, string> = {};
  for (const f of fields) {
    if (f.name === 'platform') continue;
    const has = stored !== null && f.name in stored;
    const storedValue = has ? stored![f.name] : undefined;
    if (f.kind === 'secret' && has && typeof storedValue === 'string' && storedValue !== '' && !touched.has(f.name)) {
      config[f.name] = '';
      continue;
    }
    const c = convert(f, values[f.name]);
    if (!c.ok) {
      errors[f.name] = c.error;
      continue;
    }
    if ('empty' in c) {
      if (f.required && !(f.kind === 'secret' && has && storedValue)) errors[f.name] = 'Required';
      else if (has && storedValue !== null && f.nullable) config[f.name] = null;
      continue;
    }
    const value = c.value;
    if (f.minLength !== undefined && typeof value === 'string' && value.length < f.minLength) {
      errors[f.name] = `At least ${f.minLength} character${f.minLength === 1 ? '' : 's'}`;
      continue;
    }
    if (f.minimum !== undefined && typeof value === 'number' && value < f.minimum) {
      errors[f.name] = `At least ${f.minimum}`;
      continue;
    }
    if (!has && JSON.stringify(value) === JSON.stringify(f.defaultValue)) continue;
    if (has && JSON.stringify(value) === JSON.stringify(storedValue)) {
      // Unchanged: sending it again would change nothing.
      continue;
    }
    config[f.name] = value;
  }
  return { config, errors };
}

/**
 * Field messages from the server's report on channel settings, such as
 * "Invalid configuration: 2 validation errors for X: botToken: Field required; dmHistoryLimit: ...".
 * Parts that name no known field are returned as `general`.
 */
export function errorsFromReport(report: string, fieldNames: string[]): { fields: Record<string, string>; general: string[] } {
  const fields: Record<string, string> = {};
  const general: string[] = [];
  const known = new Set(fieldNames);
  let body = report.replace(/^Invalid configuration:\s*/, '');
  body = body.replace(/^\d+ validation errors? for \w+:\s*/, '');
  for (const part of body.split(/;\s+/)) {
    const m = /^([A-Za-z_][\w]*)(?:\.[\w.]+)?: (.+)$/s.exec(part.trim());
    if (m && known.has(m[1]) && !(m[1] in fields)) {
      fields[m[1]] = m[2];
      continue;
    }
    const text = part.trim();
    if (!text) continue;
    // A rule across fields names no member; it belongs to the field its text names first.
    const named = fieldNames
      .map((f) => ({ f, at: text.search(new RegExp(`\\b${f}\\b`)) }))
      .filter((x) => x.at >= 0)
      .sort((a, b) => a.at - b.at);
    if (named.length && !(named[0].f in fields)) fields[named[0].f] = text;
    else general.push(text);
  }
  return { fields, general };
}

/** Field messages from a 422 answer's entries, located below `config`. */
export function errorsFrom422(fieldErrors: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [path, msg] of Object.entries(fieldErrors)) {
    const name = path.replace(/^config\./, '').split('.')[0];
    if (name && !(name in out)) out[name] = msg;
  }
  return out;
}
