// The inputs of a form built from a record: one per field, its error beneath it. A stored
// secret never goes into an input: it shows masked with its own reveal, and the input takes a
// replacement, masked as it is typed unless the operator shows it.
import { useState } from 'preact/hooks';
import type { FieldSpec, FormValues } from '../lib/record-form';
import { SecretValue } from './secret-value';

interface Props {
  idPrefix: string;
  fields: FieldSpec[];
  values: FormValues;
  errors: Record<string, string>;
  /** The stored secrets by field name; shown masked until revealed one by one. */
  storedSecrets: Record<string, string>;
  onChange: (name: string, value: string | boolean) => void;
}

function SecretInput({ id, label, value, onInput, invalid, describedBy, stored, required }: {
  required: boolean;
  id: string;
  label: string;
  value: string;
  onInput: (v: string) => void;
  invalid: boolean;
  describedBy?: string;
  stored: string | undefined;
}) {
  const [shown, setShown] = useState(false);
  return (
    <>
      <div class="secret">
        <input
          id={id}
          type={shown ? 'text' : 'password'}
          autoComplete="new-password"
          spellcheck={false}
          value={value}
          placeholder={stored !== undefined ? 'Type to replace' : ''}
          aria-required={(required && stored === undefined) || undefined}
          onInput={(e) => onInput((e.target as HTMLInputElement).value)}
          aria-invalid={invalid || undefined}
          aria-describedby={describedBy}
        />
        <button
          type="button"
          class="button small"
          aria-pressed={shown}
          aria-controls={id}
          aria-label={`${shown ? 'Hide' : 'Show'} what is typed`}
          disabled={value === ''}
          onClick={() => setShown(!shown)}
        >
          {shown ? 'Hide' : 'Show'}
        </button>
      </div>
      {stored !== undefined && (
        <span class="secret-stored" data-testid={`${id}-stored`}>
          Stored: <SecretValue label={label}>{stored}</SecretValue>
        </span>
      )}
    </>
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
                <SecretInput
                  id={id}
                  label={f.label}
                  value={String(value)}
                  onInput={(v) => onChange(f.name, v)}
                  invalid={!!error}
                  describedBy={errorId}
                  stored={storedSecrets[f.name]}
                  required={f.required}
                />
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
