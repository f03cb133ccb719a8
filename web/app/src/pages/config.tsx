// tarnwick.json as a folding tree, a JSONPath query that marks its matches, a set form whose
// value is JSON checked before it is sent, and undo.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { api } from '../api/endpoints';
import type { JsonPathGetResponse, JsonPathSetResponse } from '../api/types.gen';
import { checkJson, locate, pathToExpression, type Location } from '../lib/jsonpath';
import { confirmAction, Spinner, toast, useAction } from '../ui/feedback';
import { JsonTree } from '../ui/json-tree';

export default function Config() {
  const [doc, setDoc] = useState<unknown>(undefined);
  const [configPath, setConfigPath] = useState('');
  const [loadError, setLoadError] = useState<string | null>(null);
  const [query, setQuery] = useState('$.agents.defaults');
  const [answer, setAnswer] = useState<JsonPathGetResponse | null>(null);
  const [setPath, setSetPath] = useState('');
  const [valueText, setValueText] = useState('');
  const [createPath, setCreatePath] = useState(true);
  const [lastSet, setLastSet] = useState<JsonPathSetResponse | null>(null);

  const load = async () => {
    try {
      const r = await api.json.get('$');
      setDoc(r.results[0] ?? {});
      setConfigPath(r.config_path);
      setLoadError(null);
    } catch (e) {
      setLoadError((e as Error).message);
    }
  };
  useEffect(() => {
    load();
  }, []);

  const located = useMemo<Location[] | null>(() => (answer && doc !== undefined ? locate(answer.jsonpath, doc) : []), [answer, doc]);

  const runQuery = useAction(async () => {
    if (!query.trim()) {
      toast('error', 'Enter a JSONPath expression, for example $.agents.defaults.model.primary');
      return;
    }
    const r = await api.json.get(query);
    setAnswer(r);
    toast(r.found ? 'ok' : 'info', `${r.message} (${r.results.length})`);
  });

  const check = checkJson(valueText);
  const runSet = useAction(async () => {
    if (!setPath.trim()) {
      toast('error', 'Enter the JSONPath to set.');
      return;
    }
    if (!check.ok) {
      toast('error', `The value is not valid JSON: ${check.message}`);
      return;
    }
    const r = await api.json.set(setPath, check.value, createPath);
    setLastSet(r);
    toast('ok', `${r.message}: ${r.jsonpath}`);
    await load();
    if (answer) setAnswer(await api.json.get(answer.jsonpath));
  });

  const undo = useAction(async () => {
    const ok = await confirmAction({
      title: 'Undo the last change?',
      body: 'tarnwick.json goes back to the previous backup, and the newest backup leaves the history. The gateway is not restarted.',
      confirmLabel: 'Undo',
    });
    if (!ok) return;
    const r = await api.json.rollback();
    toast('ok', `${r.message} (${r.backup_path})`);
    setLastSet(null);
    await load();
  });

  const pick = (path: Location) => {
    const expr = pathToExpression(path);
    setQuery(expr);
    setSetPath(expr);
    let v: unknown = doc;
    for (const k of path) v = (v as Record<string | number, unknown>)[k];
    setValueText(JSON.stringify(v, null, 2));
  };

  return (
    <section>
      <div class="section-head">
        <h1 tabIndex={-1}>Configuration</h1>
        <button class="button danger" onClick={() => undo.start()} disabled={undo.busy} data-testid="config-undo">
          {undo.busy ? 'Undoing…' : 'Undo last change'}
        </button>
      </div>
      {configPath && <p class="muted small mono">{configPath}</p>}
      <div class="config-layout">
        <div class="card">
          <h2>tarnwick.json</h2>
          {loadError && <p class="error-text" role="alert">The configuration could not be read: {loadError}</p>}
          {doc === undefined ? (
            !loadError && <Spinner label="Reading…" />
          ) : (
            <JsonTree value={doc} highlighted={located ?? []} onPick={pick} />
          )}
        </div>
        <div class="stack">
          <form
            class="card stack"
            onSubmit={(e) => {
              e.preventDefault();
              runQuery.start();
            }}
          >
            <h2>Query</h2>
            <label class="field">
              <span class="field-label">JSONPath</span>
              <input type="text" class="mono" spellcheck={false} value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} data-testid="query-input" />
            </label>
            <div class="row">
              <button class="button primary" type="submit" disabled={runQuery.busy}>
                {runQuery.busy ? 'Querying…' : 'Query'}
              </button>
              {answer && (
                <button type="button" class="button" onClick={() => setAnswer(null)}>
                  Clear marks
                </button>
              )}
            </div>
            {answer && (
              <div data-testid="query-results">
                <p class="small">
                  <strong>{answer.results.length}</strong> {answer.results.length === 1 ? 'match' : 'matches'} for <code>{answer.jsonpath}</code>
                  {located === null && answer.found && <span class="muted"> (listed below; this form of expression is not marked in the tree)</span>}
                </p>
                <div class="query-results">
                  {answer.results.map((r) => (
                    <pre class="output">{JSON.stringify(r, null, 2)}</pre>
                  ))}
                </div>
              </div>
            )}
          </form>
          <form
            class="card stack"
            onSubmit={(e) => {
              e.preventDefault();
              runSet.start();
            }}
          >
            <h2>Set a value</h2>
            <p class="muted small">Click a key in the tree to take its path and value.</p>
            <label class="field">
              <span class="field-label">JSONPath</span>
              <input type="text" class="mono" spellcheck={false} value={setPath} placeholder="$.agents.defaults.model.primary" onInput={(e) => setSetPath((e.target as HTMLInputElement).value)} data-testid="set-path" />
            </label>
            <label class="field">
              <span class="field-label">Value (JSON)</span>
              <textarea
                rows={5}
                spellcheck={false}
                value={valueText}
                placeholder='"text", 42, true, null, [1, 2] or {"a": 1}'
                onInput={(e) => setValueText((e.target as HTMLTextAreaElement).value)}
                aria-invalid={valueText !== '' && !check.ok}
                aria-describedby="value-check"
                data-testid="set-value"
              />
              <span id="value-check" class={valueText === '' ? 'field-help' : check.ok ? 'field-help' : 'field-error'} data-testid="value-check">
                {valueText === '' ? 'Text needs quotes: "like this".' : check.ok ? 'Valid JSON' : check.message}
              </span>
            </label>
            <label class="checkbox">
              <input type="checkbox" checked={createPath} onChange={(e) => setCreatePath((e.target as HTMLInputElement).checked)} />
              <span>Create missing objects on the way</span>
            </label>
            <div class="row">
              <button class="button primary" type="submit" disabled={runSet.busy || !check.ok} data-testid="set-submit">
                {runSet.busy ? 'Setting…' : 'Set value'}
              </button>
            </div>
            {lastSet && (
              <div class="result ok" data-testid="set-result">
                <h3>{lastSet.message}</h3>
                <dl class="facts small">
                  <dt>Path</dt>
                  <dd class="mono">{lastSet.jsonpath}</dd>
                  <dt>Before</dt>
                  <dd class="mono">{JSON.stringify(lastSet.previous_value)}</dd>
                  <dt>Now</dt>
                  <dd class="mono">{JSON.stringify(lastSet.new_value)}</dd>
                  <dt>Backup</dt>
                  <dd>{lastSet.backup_created ? 'made' : 'not made'}</dd>
                </dl>
              </div>
            )}
          </form>
        </div>
      </div>
    </section>
  );
}
