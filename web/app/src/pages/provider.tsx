// The model provider: its key (only a masked preview ever comes back), its catalogue, and the
// default, fallback and memory-search models, with the two ways to undo model changes.
import { useEffect, useState } from 'preact/hooks';
import { api, type RefreshModelsResponse } from '../api/endpoints';
import { ApiError } from '../api/client';
import type { ModelInfo, ModelListResponse } from '../api/types.gen';
import type { ConfigStatusResponse } from '../api/types.gen';
import { Spinner, useAction } from '../ui/feedback';
import { undoQuestion } from '../ui/undo-confirm';
import { useLeaveGuard } from '../lib/router';

const PROVIDER = 'vorqa';
const normalise = (name: string) => (name.includes('/') ? name : `${PROVIDER}/${name}`);

/** What a conflict code means for the operator, and what to do about it. */
export function explainConflict(e: unknown, model: string): string {
  if (e instanceof ApiError) {
    if (e.code === 'MODEL_DUPLICATE_IN_FALLBACK')
      return `${e.message}: ${model} is in the fallback list. Remove it from the fallbacks and save them, then make it the default.`;
    if (e.code === 'MODEL_DUPLICATE_DEFAULT')
      return `${e.message}: the default model cannot also be a fallback. Take it out of the list, or choose another default first.`;
    return e.message;
  }
  return (e as Error)?.message ?? String(e);
}

/** Why the embedding-model list offers nothing to choose, or null when it does. */
export function embeddingNote(apiKeyConfigured: boolean, models: ModelListResponse): string | null {
  const fromCatalogue = models.embedding_models.filter((m) => !m.tags.includes('memory-search'));
  if (fromCatalogue.length > 0) return null;
  const inUse = models.embedding_models.length > 0 ? ' The one listed is the model in use.' : '';
  if (!apiKeyConfigured) return `No embedding models to choose from: set the API key, then refresh the catalogue.${inUse}`;
  if (models.total_count === 0) {
    return `No embedding models to choose from: the catalogue has not been fetched yet (Refresh models).${inUse}`;
  }
  return `The catalogue holds no embedding models (a refresh keeps only chat models). Type the model's name.${inUse}`;
}

/** The chosen models that are not among the configured ones: the gateway would not find them. */
export function unknownModels(chosen: string[], models: ModelListResponse): Set<string> {
  const configured = new Set([...models.chat_models, ...models.embedding_models].map((m) => normalise(m.id)));
  return new Set(chosen.filter((m) => !configured.has(normalise(m))));
}

function NotConfigured() {
  return (
    <span class="pill warn" title="This model is not among the provider's configured models: the gateway cannot use it until a refresh brings it, or another is chosen.">
      not in the configured models
    </span>
  );
}

// The last preview the server sent; the key itself is never kept.
let keyPreview: string | null = null;

function Capabilities({ m }: { m: ModelInfo }) {
  const c = m.capabilities;
  return (
    <span class="row small">
      {c.input_types.map((t) => (
        <span class="pill">{t}</span>
      ))}
      {c.reasoning && <span class="pill">reasoning</span>}
      {c.supports_vision && <span class="pill">vision</span>}
    </span>
  );
}

export default function Provider() {
  const [status, setStatus] = useState<ConfigStatusResponse | null>(null);
  const [models, setModels] = useState<ModelListResponse | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [key, setKey] = useState('');
  const [preview, setPreview] = useState(keyPreview);
  const [refreshed, setRefreshed] = useState<RefreshModelsResponse | null>(null);
  const [fallbacks, setFallbacks] = useState<string[]>([]);
  const [fallbacksDirty, setFallbacksDirty] = useState(false);
  const [memoryChoice, setMemoryChoice] = useState('');

  const load = async () => {
    try {
      const s = await api.status();
      setStatus(s);
      setFallbacks(s.fallback_models ?? []);
      setFallbacksDirty(false);
      setMemoryChoice(s.memory_search_model ?? '');
      setModels(await api.provider.models());
      setLoadError(null);
    } catch (e) {
      setLoadError(
        e instanceof ApiError && e.status === 404
          ? 'This server does not offer the model provider endpoints.'
          : (e as Error).message,
      );
    }
  };
  useEffect(() => {
    load();
  }, []);

  const saveKey = useAction(async () => {
    if (!key.trim()) {
      saveKey.say('error', 'Enter the API key.');
      return;
    }
    const r = await api.provider.setKey(key);
    keyPreview = r.api_key_preview;
    setPreview(r.api_key_preview);
    setKey('');
    saveKey.say('ok', `${r.message} (${r.api_key_preview})`);
    await load();
  });

  const refresh = useAction(async () => {
    let r: RefreshModelsResponse;
    try {
      r = await api.provider.refresh();
    } catch (e) {
      if (e instanceof ApiError && (e.status === 404 || e.status === 405)) {
        throw new Error('This server does not offer the catalogue refresh.');
      }
      throw e;
    }
    setRefreshed(r);
    refresh.say(r.provider_config_updated ? 'ok' : 'info', r.message);
    await load();
  });

  const makeDefault = useAction(async (m: ModelInfo) => {
    try {
      const r = await api.provider.setDefault(m.id);
      makeDefault.say('ok', r.message + (r.previous_model ? ` (was ${r.previous_model})` : ''));
      await load();
    } catch (e) {
      makeDefault.say('error', explainConflict(e, normalise(m.id)));
    }
  });

  const saveFallbacks = useAction(async () => {
    try {
      const r = await api.provider.setFallbacks(fallbacks);
      saveFallbacks.say('ok', `${r.message}: ${r.fallback_models.join(', ') || 'none'}`);
      await load();
    } catch (e) {
      saveFallbacks.say('error', explainConflict(e, ''));
    }
  });

  const saveMemory = useAction(async () => {
    if (!memoryChoice.trim()) {
      saveMemory.say('error', 'Choose an embedding model.');
      return;
    }
    const r = await api.provider.setMemorySearch(memoryChoice);
    saveMemory.say('ok', r.message);
    await load();
  });

  const rollback = useAction(
    async () => {
      const r = await api.provider.rollback();
      rollback.say('ok', `${r.message}. Default: ${r.server_default_model ?? 'none'}`);
      await load();
    },
    { ask: undoQuestion },
  );

  const forceReset = useAction(
    async () => {
      const r = await api.provider.forceRollback();
      forceReset.say('ok', `${r.message}: ${r.default_model}, memory search ${r.memory_search_model}`);
      await load();
    },
    {
      ask: () => ({
        title: 'Reset the model settings?',
        body: 'The default model becomes vorqa/Kimi-K2.5, the fallbacks are cleared and the memory search uses Qwen3-VL-Embedding-8B. A backup is made first.',
        confirmLabel: 'Reset model settings',
      }),
    },
  );

  const moveFallback = (i: number, by: number) => {
    const next = [...fallbacks];
    const [item] = next.splice(i, 1);
    next.splice(i + by, 0, item);
    setFallbacks(next);
    setFallbacksDirty(true);
  };

  const chat = models?.chat_models ?? [];
  const defaultModel = status?.default_model ?? null;
  useLeaveGuard(
    fallbacksDirty
      ? 'The fallback models are changed but not saved.'
      : key.trim()
        ? 'The API key you typed is not saved.'
        : status && memoryChoice !== (status.memory_search_model ?? '')
          ? 'The memory-search model you chose is not saved.'
          : null,
  );
  const unknown = models ? unknownModels([...(defaultModel ? [defaultModel] : []), ...fallbacks], models) : new Set<string>();
  const note = models && status ? embeddingNote(status.api_key_configured, models) : null;
  const addable = chat.filter((m) => normalise(m.id) !== defaultModel && !fallbacks.includes(normalise(m.id)));

  return (
    <section>
      <h1 tabIndex={-1}>Provider</h1>
      {loadError && <p class="error-text" role="alert">The provider settings could not be read: {loadError}</p>}
      <div class="card-grid">
        <form
          class="card stack"
          onSubmit={(e) => {
            e.preventDefault();
            saveKey.start();
          }}
        >
          <h2>API key</h2>
          <p class="small">
            {status?.api_key_configured ? <span class="pill ok">configured</span> : <span class="pill warn">not set</span>}
            {preview && (
              <>
                {' '}
                <span class="mono" data-testid="key-preview">
                  {preview}
                </span>
              </>
            )}
          </p>
          <label class="field">
            <span class="field-label">{status?.api_key_configured ? 'Replace the key' : 'Key'}</span>
            <input type="password" autoComplete="off" value={key} onInput={(e) => setKey((e.target as HTMLInputElement).value)} data-testid="api-key" />
            <span class="field-help">Written to the gateway's configuration and its agent files. Only a masked preview is shown.</span>
          </label>
          <div class="row">
            <button class="button primary" type="submit" disabled={saveKey.busy}>
              {saveKey.busy ? 'Saving…' : 'Save key'}
            </button>
          </div>
        </form>
        <div class="card stack">
          <h2>Catalogue</h2>
          <p class="small muted">Fetches the provider's models into tarnwick.json.</p>
          <div class="row">
            <button class="button primary" onClick={() => refresh.start()} disabled={refresh.busy || !status?.api_key_configured} data-testid="refresh-models">
              {refresh.busy ? 'Refreshing…' : 'Refresh models'}
            </button>
            {refresh.busy && <Spinner label="Asking the provider…" />}
          </div>
          {!status?.api_key_configured && <p class="small muted">Set the key first.</p>}
          {refreshed && (
            <div class={`result ${refreshed.provider_config_updated ? 'ok' : ''}`} data-testid="refresh-result">
              <strong>{refreshed.message}</strong>
              <div class="small">
                {refreshed.models_added} added or updated · {refreshed.models_removed} removed · backup {refreshed.backup_created ? 'made' : 'not made'}
              </div>
            </div>
          )}
          {models && (
            <p class="small">
              {models.chat_models_count} chat models, {models.embedding_models_count} embedding models configured.
            </p>
          )}
        </div>
      </div>

      <div class="card">
        <h2>Chat models</h2>
        <p class="small">
          Default: <strong data-testid="provider-default">{defaultModel ?? 'not set'}</strong>
          {defaultModel && unknown.has(defaultModel) && (
            <>
              {' '}
              <NotConfigured />
            </>
          )}
        </p>
        {!models ? (
          !loadError && <Spinner label="Reading the models…" />
        ) : chat.length === 0 ? (
          <p class="muted">{models.message}</p>
        ) : (
          <div class="table-wrap">
            <table class="list stacked" data-testid="chat-models">
              <thead>
                <tr>
                  <th>Model</th>
                  <th>Capabilities</th>
                  <th class="hide-narrow">Context</th>
                  <th class="hide-narrow">Max output</th>
                  <th>
                    <span class="sr-only">Actions</span>
                  </th>
                </tr>
              </thead>
              <tbody>
                {chat.map((m) => {
                  const isDefault = normalise(m.id) === defaultModel;
                  return (
                    <tr class={isDefault ? 'selected' : undefined}>
                      <td>
                        <div>{m.name}</div>
                        {m.name !== m.id && <div class="mono small muted">{m.id}</div>}
                        <div class="small muted show-narrow">
                          {m.capabilities.context_window.toLocaleString()} context · {m.capabilities.max_tokens.toLocaleString()} output
                        </div>
                      </td>
                      <td>
                        <Capabilities m={m} />
                      </td>
                      <td class="nowrap hide-narrow">{m.capabilities.context_window.toLocaleString()}</td>
                      <td class="nowrap hide-narrow">{m.capabilities.max_tokens.toLocaleString()}</td>
                      <td>
                        {isDefault ? (
                          <span class="pill ok">default</span>
                        ) : (
                          <button class="button small" disabled={makeDefault.busy} onClick={() => makeDefault.start(m)} data-testid={`make-default-${m.id}`}>
                            Make default
                          </button>
                        )}
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
      </div>

      <div class="card-grid" style={{ marginTop: '16px' }}>
        <div class="card stack">
          <h2>Fallback models</h2>
          <p class="small muted">Tried in this order when the default model fails.</p>
          {fallbacks.length === 0 ? (
            <p class="muted small">No fallbacks.</p>
          ) : (
            <ol class="fallbacks" data-testid="fallbacks">
              {fallbacks.map((f, i) => (
                <li class="row spread">
                  <span class="mono small">
                    {f}
                    {unknown.has(f) && (
                      <>
                        {' '}
                        <NotConfigured />
                      </>
                    )}
                  </span>
                  <span class="row">
                    <button class="icon-button" aria-label={`Move ${f} up`} disabled={i === 0} onClick={() => moveFallback(i, -1)}>
                      ↑
                    </button>
                    <button class="icon-button" aria-label={`Move ${f} down`} disabled={i === fallbacks.length - 1} onClick={() => moveFallback(i, 1)}>
                      ↓
                    </button>
                    <button
                      class="icon-button"
                      aria-label={`Remove ${f}`}
                      onClick={() => {
                        setFallbacks(fallbacks.filter((x) => x !== f));
                        setFallbacksDirty(true);
                      }}
                    >
                      ×
                    </button>
                  </span>
                </li>
              ))}
            </ol>
          )}
          {addable.length > 0 && (
            <label class="field">
              <span class="field-label">Add a fallback</span>
              <select
                value=""
                onChange={(e) => {
                  const v = (e.target as HTMLSelectElement).value;
                  if (v) {
                    setFallbacks([...fallbacks, v]);
                    setFallbacksDirty(true);
                  }
                }}
              >
                <option value="">Choose a model…</option>
                {addable.map((m) => (
                  <option value={normalise(m.id)}>{m.name}</option>
                ))}
              </select>
            </label>
          )}
          <div class="row">
            <button class="button primary" disabled={!fallbacksDirty || saveFallbacks.busy} onClick={() => saveFallbacks.start()}>
              {saveFallbacks.busy ? 'Saving…' : 'Save fallbacks'}
            </button>
          </div>
        </div>
        <div class="card stack">
          <h2>Memory search</h2>
          <p class="small">
            Now: <strong>{status?.memory_search_model ?? 'not set'}</strong>
          </p>
          <label class="field">
            <span class="field-label">Embedding model</span>
            <input type="text" list="embedding-models" value={memoryChoice} onInput={(e) => setMemoryChoice((e.target as HTMLInputElement).value)} />
            <datalist id="embedding-models">
              {(models?.embedding_models ?? []).map((m) => (
                <option value={m.id}>{m.name}</option>
              ))}
            </datalist>
            {note && (
              <span class="field-help" data-testid="embedding-note">
                {note}
              </span>
            )}
          </label>
          <div class="row">
            <button class="button primary" disabled={saveMemory.busy || memoryChoice === (status?.memory_search_model ?? '')} onClick={() => saveMemory.start()}>
              {saveMemory.busy ? 'Saving…' : 'Set memory-search model'}
            </button>
          </div>
        </div>
      </div>

      <div class="card stack">
        <h2>Undo or reset</h2>
        <div class="row">
          <button class="button danger" disabled={rollback.busy} onClick={() => rollback.start()} data-testid="provider-undo">
            {rollback.busy ? 'Undoing…' : 'Undo last change'}
          </button>
        </div>
        <p class="muted small">Brings back the version of tarnwick.json saved before the newest one.</p>
        <div class="row">
          <button class="button danger" disabled={forceReset.busy} onClick={() => forceReset.start()} data-testid="provider-reset">
            {forceReset.busy ? 'Resetting…' : 'Reset model settings'}
          </button>
        </div>
        <p class="muted small">Not an undo: puts the default, fallback and memory-search models back to fixed values.</p>
      </div>
    </section>
  );
}
