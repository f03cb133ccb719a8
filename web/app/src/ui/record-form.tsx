// The inputs of a form built from a record: one per field, its error beneath it, secrets
// masked with a reveal toggle.
import { useState } from 'preact/hooks';
import type { FieldSpec, FormValues } from '../lib/record-form';

interface Props {
  idPrefix: string;
  fields: FieldSpec[];
  values: FormValues;
  errors: Record<string, string>;
  storedSecrets: Set<string>;
  onChange: (name: string, value: string | boolean) => void;
}

function SecretInput({ id, value, onInput, invalid, describedBy, stored, required }: {
  required: boolean;
  id: string;
  value: string;
  onInput: (v: string) => void;
  invalid: boolean;
  describedBy?: string;
  stored: boolean;
}) {
  const [shown, setShown] = useState(false);
  return (
    <div class="secret">
      <input
        id={id}
        type={shown ? 'text' : 'password'}
        autoComplete="off"
        spellcheck={false}
        value={value}
        placeholder={stored ? 'stored' : ''}
        aria-required={required || undefined}
        onInput={(e) => onInput((e.target as HTMLInputElement).value)}
        aria-invalid={invalid || undefined}
        aria-describedby={describedBy}
      />
      <button type="button" class="button small" aria-pressed={shown} aria-controls={id} onClick={() => setShown(!shown)}>
        {shown ? 'Hide' : 'Show'}
      </button>
    </div>
  );
}

export function RecordForm({ idPrefix, fields, values, errors, storedSecrets, onChange }: Props) {
  return (
    <div class="form-grid">
      {fields.map((f) => {
        const id = `${idPrefix}-${f.name}`;
        const error = errors[f.name];
        const errorId = error ? `${id}-error` : undefined;
        const value = values[f.name];
        const input = (() => {
          switch (f.kind) {
            case 'boolean':
              return (
                <label class="checkbox">
                  <input id={id} type="checkbox" checked={value === true} onChange={(e) => onChange(f.name, (e.target as HTMLInputElement).checked)} />
                  <span>{f.description || f.label}</span>
                </label>
              );
            case 'choice':
              return (
                <select id={id} value={String(value)} onChange={(e) => onChange(f.name, (e.target as HTMLSelectElement).value)} aria-invalid={!!error || undefined} aria-describedby={errorId}>
                  {(f.nullable || f.defaultValue === undefined) && <option value="">(not set)</option>}
                  {f.choices.map((c) => (
                    <option value={c}>{c}</option>
                  ))}
                </select>
              );
            case 'secret':
              return (
                <SecretInput id={id} value={String(value)} onInput={(v) => onChange(f.name, v)} invalid={!!error} describedBy={errorId} stored={storedSecrets.has(f.name)} required={f.required} />
              );
            case 'list':
            case 'json':
              return (
                <textarea
                  id={id}
                  rows={3}
                  value={String(value)}
                  placeholder={f.kind === 'list' ? 'one per line' : 'JSON'}
                  onInput={(e) => onChange(f.name, (e.target as HTMLTextAreaElement).value)}
                  aria-invalid={!!error || undefined}
                  aria-describedby={errorId}
                />
              );
            default:
              return (
                <input
                  id={id}
                  type="text"
                  aria-required={f.required || undefined}
                  inputMode={f.kind === 'integer' ? 'numeric' : undefined}
                  value={String(value)}
                  onInput={(e) => onChange(f.name, (e.target as HTMLInputElement).value)}
                  aria-invalid={!!error || undefined}
                  aria-describedby={errorId}
                />
              );
          }
        })();
        return (
          <div class="field" data-field={f.name}>
            {f.kind !== 'boolean' ? (
              <span class="field-label-row">
                <label class="field-label" for={id}>
                  {f.label}
                </label>
                {f.required && (
                  <span class="required-mark" title="Required" aria-hidden="true">
                    *
                  </span>
                )}
              </span>
            ) : (
              <span class="field-label">{f.label}</span>
            )}
            {input}
            {f.kind !== 'boolean' && f.description && f.description.toLowerCase() !== f.label.toLowerCase() && (
              <span class="field-help">{f.description}</span>
            )}
            {error && (
              <span id={errorId} class="field-error" role="alert">
                {error}
              </span>
            )}
          </div>
        );
      })}
    </div>
  );
}
