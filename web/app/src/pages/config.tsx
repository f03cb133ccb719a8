// tarnwick.json as a folding tree, a JSONPath query that marks its matches, a set form whose
// value is JSON checked before it is sent, and undo. Both JSONPath fields are checked by the
// server as the operator types; the tree marks the matches the server names. Secrets show
// masked in the tree and in the results, and are never copied into the set form.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { api } from '../api/endpoints';
import type { JsonPathGetResponse, JsonPathSetResponse } from '../api/types.gen';
import { checkJson, pathToExpression, type Location } from '../lib/jsonpath';
import { jsonErrorText } from '../lib/messages';
import { collectSecrets, containsSecret, lastMemberName } from '../lib/secrets';
import { dismissWhere, Spinner, toast, useAction } from '../ui/feedback';
import { JsonTree, JsonValue } from '../ui/json-tree';
import { undoQuestion } from '../ui/undo-confirm';
import { useLeaveGuard } from '../lib/router';
import { checkFrom, describeSyntaxError, ExpressionNote, marksFrom, useExpressionCheck, type Marks } from './config-expression';

const NO_MARKS: Location[] = [];

type Located = { kind: 'marks'; marks: Marks } | { kind: 'invalid'; message: string } | { kind: 'failed'; message: string };

/** The matches of `expression` as marks, or why there are none: a syntax error, or a failed request. */
async function locateMarks(expression: string): Promise<Located> {
  try {
    const r = await api.json.locate(expression);
    const check = checkFrom(expression, r);
    if (check.kind === 'invalid') return { kind: 'invalid', message: describeSyntaxError(check) };
    return { kind: 'marks', marks: marksFrom(expression, r) };
  } catch (e) {
    return { kind: 'failed', message: `The matches could not be marked: ${(e as Error)?.message ?? String(e)}` };
  }
}

export default function Config() {
  const [doc, setDoc] = useState<unknown>(undefined);
  const [configPath, setConfigPath] = useState('');
  const [loadError, setLoadError] = useState<string | null>(null);
  const [query, setQuery] = useState('$.agents.defaults');
  const [answer, setAnswer] = useState<JsonPathGetResponse | null>(null);
  const [setPath, setSetPath] = useState('');
  const [valueText, setValueText] = useState('');
  // Typed into the set form and not yet set: leaving the screen asks first.
  const [valueTyped, setValueTyped] = useState(false);
  useLeaveGuard(valueTyped && valueText.trim() !== '' ? 'The value typed into the set form is not set.' : null);
  const [createPath, setCreatePath] = useState(true);
  const [lastSet, setLastSet] = useState<JsonPathSetResponse | null>(null);
  const [marks, setMarks] = useState<Marks | null>(null);
  const queryCheck = useExpressionCheck(query);
  const setPathCheck = useExpressionCheck(setPath);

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

  /** Marks the matches of `expression`; false (after saying why) when it is not valid. */
  const mark = async (expression: string, say: (kind: 'error', text: string) => void) => {
    const found = await locateMarks(expression);
    setMarks(found.kind === 'marks' ? found.marks : null);
    if (found.kind !== 'marks') say('error', found.message);
    return found.kind !== 'invalid';
  };

  const runQuery = useAction(async () => {
    const expression = query;
    if (!expression.trim()) {
      runQuery.say('error', 'Enter a JSONPath expression, for example $.agents.defaults.model.primary');
      return;
    }
    // A syntax error is reported as such, not as a query without matches.
    if (!(await mark(expression, runQuery.say))) {
      setAnswer(null);
      return;
    }
    const r = await api.json.get(expression);
    setAnswer(r);
    runQuery.say(r.found ? 'ok' : 'info', `${r.message} (${r.results.length})`);
  });

  const check = checkJson(valueText);
  // The browser's parse message names JSON's grammar, not what to change.
  const checkMessage = check.ok ? '' : valueText.trim() === '' ? check.message : jsonErrorText(valueText);
  // Secret texts seen in the file while the page is open, so an old one stays masked too.
  const [seen] = useState(() => new Set<string>());
  const known = useMemo(() => {
    for (const s of collectSecrets(doc)) seen.add(s);
    return new Set(seen);
  }, [doc]);
  /** Where a result or a set value sits: the match's own place when known, else the expression's last member. */
  const placeOf = (expression: string, index: number | null): Location => {
    if (index !== null && marks?.expression === expression && !marks.truncated && !marks.unreadable && answer && marks.paths.length === answer.results.length) {
      return marks.paths[index];
    }
    const name = lastMemberName(expression);
    return name ? [name] : [];
  };
  const runSet = useAction(async () => {
    if (!setPath.trim()) {
      runSet.say('error', 'Enter the JSONPath to set.');
      return;
    }
    if (!check.ok) {
      runSet.say('error', checkMessage);
      return;
    }
    // A malformed path would only fail on the server, after a backup of an unchanged file.
    const pathCheck = await locateMarks(setPath);
    if (pathCheck.kind === 'invalid') {
      runSet.say('error', pathCheck.message);
      return;
    }
    const r = await api.json.set(setPath, check.value, createPath);
    setLastSet(r);
    setValueTyped(false);
    runSet.say('ok', `${r.message}: ${r.jsonpath}`);
    await load();
    // The tree now marks where the value went.
    await mark(r.jsonpath, runSet.say);
    if (answer) setAnswer(await api.json.get(answer.jsonpath));
  });

  const undo = useAction(
    async () => {
      const r = await api.json.rollback();
      undo.say('ok', `${r.message} (${r.backup_path})`);
      setLastSet(null);
      await load();
      if (marks) await mark(marks.expression, undo.say);
      if (answer) setAnswer(await api.json.get(answer.jsonpath));
    },
    { ask: undoQuestion },
  );

  const pick = (path: Location) => {
    const expr = pathToExpression(path);
    setQuery(expr);
    setSetPath(expr);
    setValueTyped(false);
    let v: unknown = doc;
    for (const k of path) v = (v as Record<string | number, unknown>)[k];
    if (containsSecret(v, path, known)) {
      setValueText('');
      toast('info', 'This value holds a secret, so it is not copied into the form: type the new value.');
      return;
    }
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
            <>
              {marks && (
                <p class="small marks-note" data-testid="marks-note">
                  Marked: matches of <code>{marks.expression}</code>
                  {marks.truncated && (
                    <strong data-testid="marks-truncated">
                      {' '}
                      (the first {(marks.paths.length + marks.unreadable).toLocaleString('en')} only; there are more)
                    </strong>
                  )}
                  {marks.unreadable > 0 && <span class="muted"> ({marks.unreadable} could not be placed in the tree)</span>}
                </p>
              )}
              <JsonTree value={doc} highlighted={marks?.paths ?? NO_MARKS} onPick={pick} />
            </>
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
              <input
                type="text"
                class="mono"
                spellcheck={false}
                value={query}
                onInput={(e) => {
                  setQuery((e.target as HTMLInputElement).value);
                  // What an earlier query found no longer matches the field.
                  if (answer || marks) {
                    setAnswer(null);
                    setMarks(null);
                  }
                  dismissWhere((t) => t.key === runQuery.key);
                }}
                aria-invalid={queryCheck?.kind === 'invalid'}
                aria-describedby="query-check"
                data-testid="query-input"
              />
              <ExpressionNote id="query-check" check={queryCheck} testId="query-check" />
            </label>
            <div class="row">
              <button class="button primary" type="submit" disabled={runQuery.busy}>
                {runQuery.busy ? 'Querying…' : 'Query'}
              </button>
              {(answer || marks) && (
                <button
                  type="button"
                  class="button"
                  onClick={() => {
                    setAnswer(null);
                    setMarks(null);
                  }}
                >
                  Clear marks
                </button>
              )}
            </div>
            {answer && (
              <div data-testid="query-results">
                <p class="small">
                  <strong>{answer.results.length}</strong> {answer.results.length === 1 ? 'match' : 'matches'} for <code>{answer.jsonpath}</code>
                  {marks?.expression === answer.jsonpath && marks.truncated && <span class="muted"> (more than the tree marks)</span>}
                </p>
                <div class="query-results">
                  {answer.results.map((r, i) => (
                    <JsonValue value={r} at={placeOf(answer.jsonpath, i)} known={known} />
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
              <input
                type="text"
                class="mono"
                spellcheck={false}
                value={setPath}
                placeholder="$.agents.defaults.model.primary"
                onInput={(e) => setSetPath((e.target as HTMLInputElement).value)}
                aria-invalid={setPathCheck?.kind === 'invalid'}
                aria-describedby="set-path-check"
                data-testid="set-path"
              />
              <ExpressionNote id="set-path-check" check={setPathCheck} testId="set-path-check" />
            </label>
            <label class="field">
              <span class="field-label">Value (JSON)</span>
              <textarea
                rows={5}
                spellcheck={false}
                value={valueText}
                placeholder='"text", 42, true, null, [1, 2] or {"a": 1}'
                onInput={(e) => {
                  setValueText((e.target as HTMLTextAreaElement).value);
                  setValueTyped(true);
                }}
                aria-invalid={valueText !== '' && !check.ok}
                aria-describedby="value-check"
                data-testid="set-value"
              />
              <span id="value-check" class={valueText === '' ? 'field-help' : check.ok ? 'field-help' : 'field-error'} data-testid="value-check">
                {valueText === '' ? 'Text needs quotes: "like this".' : check.ok ? 'Valid JSON' : checkMessage}
              </span>
            </label>
            <label class="checkbox">
              <input type="checkbox" checked={createPath} onChange={(e) => setCreatePath((e.target as HTMLInputElement).checked)} />
              <span>Create missing objects on the way</span>
            </label>
            <div class="row">
              <button class="button primary" type="submit" disabled={runSet.busy || !check.ok || setPathCheck?.kind === 'invalid'} data-testid="set-submit">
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
                  <dd class="mono">
                    <JsonValue value={lastSet.previous_value} at={placeOf(lastSet.jsonpath, null)} known={known} />
                  </dd>
                  <dt>Now</dt>
                  <dd class="mono">
                    <JsonValue value={lastSet.new_value} at={placeOf(lastSet.jsonpath, null)} known={known} />
                  </dd>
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
