// Forms from the server's record schemas: which input each field gets, the values a form
// starts with, the settings it sends, the checks it makes before sending, and where the
// server's complaints belong. Stored secrets never go into an input: a form shows them masked
// and sends "" for one the operator leaves alone, which the server reads as "keep it".
import type { JsonSchema } from '../api/endpoints';
import type { ValidationIssue } from '../api/client';
import { complaintText, humanLabel, numberRule, parseJson, reportParts } from './messages';
import { isSecretField } from './secrets';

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
  maximum?: number;
}

/** Form values are what the inputs hold: text, or a flag for checkboxes. */
export type FormValues = Record<string, string | boolean>;

function label(name: string, schema: JsonSchema): string {
  // The server's titles are mostly the member name again ("BotToken"); a real title wins.
  const squash = (s: string) => s.toLowerCase().replace(/[\s_-]/g, '');
  if (schema.title && squash(schema.title) !== squash(name)) return schema.title;
  return humanLabel(name);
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
  else if (inner.type === 'string') kind = isSecretField(name, schema) ? 'secret' : 'text';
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
    maximum: inner.maximum,
  };
}

export function fieldsFromSchema(schema: JsonSchema): FieldSpec[] {
  const required = new Set(schema.required ?? []);
  return Object.entries(schema.properties ?? {}).map(([name, s]) => fieldFromSchema(name, s, required.has(name)));
}

function toInput(field: FieldSpec, value: unknown): string | boolean {
  if (field.kind === 'boolean') return typeof value === 'boolean' ? value : field.defaultValue === true;
  // A stored secret stays out of the page's inputs; the form shows it masked beside them.
  if (field.kind === 'secret' || value === undefined || value === null) return '';
  if (field.kind === 'list') return Array.isArray(value) ? value.join('\n') : JSON.stringify(value);
  if (field.kind === 'json') return JSON.stringify(value, null, 2);
  return String(value);
}

/** What the inputs start with: the stored entry (secrets excepted), else each field's default. */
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
      if (!/^-?\d+$/.test(text.trim())) return { ok: false, error: numberRule('integer', field.minimum, field.maximum) };
      return { ok: true, value: Number(text.trim()) };
    }
    case 'list':
      return { ok: true, value: text.split(/[\n,]/).map((s) => s.trim()).filter(Boolean) };
    case 'json': {
      const parsed = parseJson(text);
      return parsed.ok ? parsed : { ok: false, error: parsed.message };
    }
    default:
      return { ok: true, value: text };
  }
}

export interface BuiltSettings {
  config: Record<string, unknown>;
  errors: Record<string, string>;
}

/** A stored secret: a non-empty text, which the form shows masked and keeps unless replaced. */
export function storedSecret(field: FieldSpec, stored: Record<string, unknown> | null): string | null {
  if (field.kind !== 'secret' || !stored) return null;
  const v = stored[field.name];
  return typeof v === 'string' && v !== '' ? v : null;
}

/**
 * The settings a form sends. A secret left empty goes as "" so the stored one is kept; a
 * field left at its default on a new entry is left out, so the file holds only what was
 * chosen; an emptied optional field is cleared with null.
 */
export function buildSettings(
  fields: FieldSpec[],
  values: FormValues,
  stored: Record<string, unknown> | null,
): BuiltSettings {
  const config: Record<string, unknown> = {};
  const errors: Record<string, string> = {};
  for (const f of fields) {
    if (f.name === 'platform') continue;
    const has = stored !== null && f.name in stored;
    const storedValue = has ? stored![f.name] : undefined;
    const c = convert(f, values[f.name]);
    if (!c.ok) {
      errors[f.name] = c.error;
      continue;
    }
    if ('empty' in c) {
      if (storedSecret(f, stored) !== null) config[f.name] = '';
      else if (f.required) errors[f.name] = 'Required';
      else if (has && storedValue !== null && f.nullable) config[f.name] = null;
      continue;
    }
    const value = c.value;
    if (f.minLength !== undefined && typeof value === 'string' && Array.from(value).length < f.minLength) {
      errors[f.name] = `Must be at least ${f.minLength} character${f.minLength === 1 ? '' : 's'} long`;
      continue;
    }
    if (
      typeof value === 'number' &&
      ((f.minimum !== undefined && value < f.minimum) || (f.maximum !== undefined && value > f.maximum))
    ) {
      errors[f.name] = numberRule(f.kind === 'integer' ? 'integer' : 'number', f.minimum, f.maximum);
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

function ruleOf(field: FieldSpec | undefined) {
  return field ? { label: field.label, kind: field.kind, minimum: field.minimum, maximum: field.maximum, choices: field.choices } : {};
}

export interface PlacedErrors {
  /** Messages at their fields, saying what each allows. */
  fields: Record<string, string>;
  /** What names no field of the form, each line naming its field by label when it has one. */
  general: string[];
}

/**
 * Field messages from the server's report on channel settings, such as
 * "Invalid configuration: 2 validation errors for X: botToken: Field required; dmHistoryLimit: ...".
 * A rule across fields names no member; it belongs to the field whose name its text gives first.
 */
export function errorsFromReport(report: string, fields: FieldSpec[]): PlacedErrors {
  const out: PlacedErrors = { fields: {}, general: [] };
  const byName = new Map(fields.map((f) => [f.name, f]));
  const labels = Object.fromEntries(fields.map((f) => [f.name, f.label]));
  for (const part of reportParts(report)) {
    const name = part.path?.split('.')[0] ?? null;
    const field = name !== null ? byName.get(name) : undefined;
    const text = complaintText({ msg: part.msg }, ruleOf(field), labels);
    if (field && !(field.name in out.fields)) {
      out.fields[field.name] = text;
      continue;
    }
    if (name === null) {
      const named = fields
        .map((f) => ({ f, at: part.msg.search(new RegExp(`\\b${f.name}\\b`)) }))
        .filter((x) => x.at >= 0)
        .sort((a, b) => a.at - b.at);
      if (named.length && !(named[0].f.name in out.fields)) {
        out.fields[named[0].f.name] = text;
        continue;
      }
    }
    out.general.push(name ? `${humanLabel(name)}: ${text}` : text);
  }
  return out;
}

/** Field messages from a 422 answer's entries, located below `config`. */
export function errorsFrom422(issues: ValidationIssue[], fields: FieldSpec[]): PlacedErrors {
  const out: PlacedErrors = { fields: {}, general: [] };
  const byName = new Map(fields.map((f) => [f.name, f]));
  const labels = Object.fromEntries(fields.map((f) => [f.name, f.label]));
  for (const issue of issues) {
    const loc = issue.loc[0] === 'body' ? issue.loc.slice(1) : issue.loc;
    const inConfig = loc[0] === 'config' && loc.length > 1;
    const name = inConfig ? String(loc[1]) : null;
    const field = name !== null ? byName.get(name) : undefined;
    const text = complaintText(issue, ruleOf(field), labels);
    if (field) {
      if (!(field.name in out.fields)) out.fields[field.name] = text;
      continue;
    }
    const where = inConfig ? String(loc[1]) : loc.length ? String(loc[loc.length - 1]) : '';
    out.general.push(where ? `${humanLabel(where)}: ${text}` : text);
  }
  return out;
}
