// The gateway's messaging channels, one form per platform built from its settings record.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { api, PLATFORMS, type JsonSchema, type Platform } from '../api/endpoints';
import { ApiError } from '../api/client';
import { buildSettings, errorsFrom422, errorsFromReport, fieldsFromSchema, initialValues, storedSecret, type FormValues } from '../lib/record-form';
import { Spinner, useAction } from '../ui/feedback';
import { RecordForm } from '../ui/record-form';
import { mayLeave, useLeaveGuard } from '../lib/router';

const RECORDS: Record<Platform, string> = {
  telegram: 'TelegramChannelConfig',
  dingtalk: 'DingTalkChannelConfig',
  feishu: 'FeishuChannelConfig',
};
const NAMES: Record<Platform, string> = { telegram: 'Telegram', dingtalk: 'DingTalk', feishu: 'Feishu' };

let schemaCache: Record<string, JsonSchema> | null = null;

export default function Channels() {
  const [schemas, setSchemas] = useState<Record<string, JsonSchema> | null>(schemaCache);
  const [channels, setChannels] = useState<Record<string, unknown> | null>(null);
  const [platform, setPlatform] = useState<Platform>('telegram');
  const [loadError, setLoadError] = useState<string | null>(null);

  const reload = async () => {
    try {
      const [list, doc] = await Promise.all([api.channel.list(), schemaCache ? null : api.openapi()]);
      if (doc) schemaCache = doc.components.schemas;
      setSchemas(schemaCache);
      setChannels(list.channels);
      setLoadError(null);
    } catch (e) {
      setLoadError((e as Error).message);
    }
  };
  useEffect(() => {
    reload();
  }, []);

  // Another tab drops this form's unsaved edit: asked like leaving the screen.
  const choose = async (next: Platform) => {
    if (next === platform || !(await mayLeave())) return false;
    setPlatform(next);
    return true;
  };

  return (
    <section>
      <h1 tabIndex={-1}>Channels</h1>
      {loadError && <p class="error-text" role="alert">Channels could not be read: {loadError}</p>}
      {!schemas || !channels ? (
        !loadError && <Spinner label="Reading the channels…" />
      ) : (
        <>
          <div class="tabs" role="tablist" aria-label="Platforms">
            {PLATFORMS.map((p) => (
              <button
                role="tab"
                class="tab"
                id={`tab-${p}`}
                aria-selected={p === platform}
                aria-controls="channel-panel"
                onClick={() => choose(p)}
                onKeyDown={async (e) => {
                  const i = PLATFORMS.indexOf(p);
                  const next = e.key === 'ArrowRight' ? PLATFORMS[(i + 1) % 3] : e.key === 'ArrowLeft' ? PLATFORMS[(i + 2) % 3] : null;
                  if (next && (await choose(next))) document.getElementById(`tab-${next}`)?.focus();
                }}
                tabIndex={p === platform ? 0 : -1}
              >
                {NAMES[p]} {channels[p] != null && <span class="pill ok">configured</span>}
              </button>
            ))}
          </div>
          <div id="channel-panel" role="tabpanel" aria-labelledby={`tab-${platform}`}>
            {schemas[RECORDS[platform]] ? (
              <ChannelForm
                key={platform + JSON.stringify(channels[platform] ?? null)}
                platform={platform}
                schema={schemas[RECORDS[platform]]}
                stored={(channels[platform] as Record<string, unknown> | null | undefined) ?? null}
                onSaved={reload}
              />
            ) : (
              <p class="error-text">The server does not describe the {NAMES[platform]} settings record.</p>
            )}
          </div>
          {Object.keys(channels).some((k) => !PLATFORMS.includes(k as Platform)) && (
            <p class="muted small">
              Also in the file, not managed here: {Object.keys(channels).filter((k) => !PLATFORMS.includes(k as Platform)).join(', ')}
            </p>
          )}
        </>
      )}
    </section>
  );
}

function ChannelForm({ platform, schema, stored, onSaved }: {
  platform: Platform;
  schema: JsonSchema;
  stored: Record<string, unknown> | null;
  onSaved: () => void;
}) {
  const fields = useMemo(() => fieldsFromSchema(schema).filter((f) => f.name !== 'platform'), [schema]);
  const [values, setValues] = useState<FormValues>(() => initialValues(fields, stored));
  const [edited, setEdited] = useState(false);
  useLeaveGuard(edited ? `The ${NAMES[platform]} settings are changed but not saved.` : null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [general, setGeneral] = useState<string[]>([]);
  const storedSecrets = useMemo(() => {
    const found: Record<string, string> = {};
    for (const f of fields) {
      const secret = storedSecret(f, stored);
      if (secret !== null) found[f.name] = secret;
    }
    return found;
  }, [fields, stored]);
  const extra = stored ? Object.keys(stored).filter((k) => !fields.some((f) => f.name === k) && k !== 'platform') : [];

  /** Shows complaints at their fields; the toast names the fields by label, never a value. */
  const refused = (placed: { fields: Record<string, string>; general: string[] }) => {
    setErrors(placed.fields);
    setGeneral(placed.general);
    const labels = fields.filter((f) => f.name in placed.fields).map((f) => f.label);
    save.say(
      'error',
      labels.length
        ? `Not saved: ${labels.length === 1 ? 'one field needs' : `${labels.length} fields need`} attention (${labels.join(', ')}).`
        : `Not saved: ${placed.general.join('; ') || 'the settings were refused'}`,
    );
    focusFirstError();
  };

  const save = useAction(async () => {
    const built = buildSettings(fields, values, stored);
    setErrors(built.errors);
    setGeneral([]);
    if (Object.keys(built.errors).length) {
      refused({ fields: built.errors, general: [] });
      return;
    }
    try {
      const r = await api.channel.set(platform, built.config);
      save.say('ok', r.message + (r.backup_created ? ' (backup made)' : ''));
      setEdited(false);
      onSaved();
    } catch (e) {
      if (e instanceof ApiError && e.status === 400 && /^Invalid configuration:/.test(e.message)) {
        refused(errorsFromReport(e.message, fields));
      } else if (e instanceof ApiError && e.status === 422 && e.issues.length) {
        refused(errorsFrom422(e.issues, fields));
      } else throw e;
    }
  });

  const remove = useAction(
    async () => {
      const r = await api.channel.remove(platform);
      remove.say(r.deleted ? 'ok' : 'info', r.message);
      onSaved();
    },
    {
      ask: () => ({
        title: `Delete the ${NAMES[platform]} channel?`,
        body: `Its settings are removed from tarnwick.json (a backup is made first; History can bring them back).`,
        confirmLabel: 'Delete',
      }),
    },
  );

  return (
    <form
      class="card stack"
      onSubmit={(e) => {
        e.preventDefault();
        save.start();
      }}
      noValidate
      data-testid={`channel-form-${platform}`}
    >
      <div class="row spread">
        <h2>{NAMES[platform]}</h2>
        <span class={`pill ${stored ? 'ok' : ''}`}>{stored ? 'configured' : 'not configured'}</span>
      </div>
      <RecordForm
        idPrefix={platform}
        fields={fields}
        values={values}
        errors={errors}
        storedSecrets={storedSecrets}
        onChange={(name, value) => {
          setValues({ ...values, [name]: value });
          setEdited(true);
          if (errors[name]) {
            const { [name]: _, ...rest } = errors;
            setErrors(rest);
          }
        }}
      />
      {extra.length > 0 && <p class="muted small">Other members kept as they are: {extra.join(', ')}</p>}
      {general.map((g) => (
        <p class="error-text" role="alert">
          {g}
        </p>
      ))}
      <div class="row">
        <button class="button primary" type="submit" disabled={save.busy} data-testid="channel-save">
          {save.busy ? 'Saving…' : 'Save'}
        </button>
        {stored && (
          <button class="button danger" type="button" disabled={remove.busy} onClick={() => remove.start()} data-testid="channel-delete">
            Delete
          </button>
        )}
      </div>
    </form>
  );
}

function focusFirstError() {
  requestAnimationFrame(() => document.querySelector<HTMLElement>('[aria-invalid="true"]')?.focus());
}
