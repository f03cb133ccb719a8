// The backup history of tarnwick.json: commits page by page, which members each changed against
// its parent (names only) and which one the live file is, the diff of a chosen commit, and the
// two ways back (this version, or undo the last change).
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api/endpoints';
import type { CommitFileResponse, CommitInfo, CommitListResponse, RestoreToCommitResponse } from '../api/types.gen';
import { changeSign, rowSummary, type ChangeItem } from '../lib/commit-summary';
import { shortSha } from '../lib/format';
import { Spinner, toast, useAction } from '../ui/feedback';
import { DiffView, type DiffMode } from '../ui/diff-view';

const PAGE_SIZE = 10;

interface RestoreOutcome {
  what: string;
  result: RestoreToCommitResponse;
}

// "Backup tarnwick.json (post-api-write) 2026-..." says why the backup was made; the time
// is the commit date shown beside it.
function CommitTitle({ message }: { message: string }) {
  const m = /^Backup tarnwick\.json \(([^)]+)\)/.exec(message);
  if (!m) return <span>{message}</span>;
  return <span class="pill">{m[1]}</span>;
}

function ChangeLabel({ item }: { item: ChangeItem }) {
  const sign = changeSign(item.change);
  return (
    <span class="mono small" title={`${item.change}${item.secret ? ', holds a secret: its value is not shown' : ''}`}>
      {sign && (
        <abbr class="muted" title={item.change}>
          {sign}
        </abbr>
      )}
      {item.path}
      {item.secret && <span class="muted"> (secret)</span>}
    </span>
  );
}

// The members a commit changed, the first few in the row and the rest behind a toggle.
export function ChangedMembers({ commit }: { commit: CommitInfo }) {
  const summary = rowSummary(commit);
  if (summary.error !== null) {
    return (
      <div class="small error-text" data-testid="changed-members">
        {summary.error}
      </div>
    );
  }
  if (summary.shown.length === 0) {
    return (
      <div class="small muted" data-testid="changed-members">
        {summary.text}
      </div>
    );
  }
  const comma = (i: number, count: number) => (i < count - 1 ? ', ' : '');
  return (
    // Long paths break anywhere, so the row's buttons stay in view on a narrow screen.
    <div class="small" data-testid="changed-members" title={summary.text} style={{ overflowWrap: 'anywhere' }}>
      {summary.shown.map((item, i) => (
        <>
          <ChangeLabel item={item} />
          {comma(i, summary.shown.length)}
        </>
      ))}
      {summary.hidden.length > 0 && (
        <details>
          <summary class="muted">
            {summary.hidden.length} more{summary.truncated ? ', and others not listed' : ''}
          </summary>
          {summary.hidden.map((item, i) => (
            <>
              <ChangeLabel item={item} />
              {comma(i, summary.hidden.length)}
            </>
          ))}
        </details>
      )}
      {summary.hidden.length === 0 && summary.truncated && <span class="muted">, and more</span>}
    </div>
  );
}

export default function History() {
  const [page, setPage] = useState(1);
  const [list, setList] = useState<CommitListResponse | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [selected, setSelected] = useState<CommitInfo | null>(null);
  const [file, setFile] = useState<CommitFileResponse | null>(null);
  const [fileError, setFileError] = useState<string | null>(null);
  const [mode, setMode] = useState<DiffMode>(() => (matchMedia('(max-width: 760px)').matches ? 'unified' : 'split'));
  const [outcome, setOutcome] = useState<RestoreOutcome | null>(null);

  const loadPage = async (p: number) => {
    try {
      const r = await api.history.commits(p, PAGE_SIZE);
      setList(r);
      setListError(null);
      setPage(p);
    } catch (e) {
      setListError((e as Error).message);
    }
  };
  useEffect(() => {
    loadPage(1);
  }, []);

  const select = async (c: CommitInfo) => {
    setSelected(c);
    setFile(null);
    setFileError(null);
    try {
      setFile(await api.history.file(c.sha));
    } catch (e) {
      setFileError((e as Error).message);
    }
  };

  const report = (what: string, result: RestoreToCommitResponse) => {
    setOutcome({ what, result });
    toast(result.error === null ? 'ok' : 'error', result.message, 'history-restore');
    loadPage(page);
  };

  const restoreRestart = 'The gateway is restarted afterwards so that it reads the restored file.';
  const restore = useAction(async (c: CommitInfo) => report(`Restore ${shortSha(c.sha)}`, await api.history.restore(c.sha)), {
    ask: (c: CommitInfo) => ({
      title: 'Restore this version?',
      body: (
        <>
          <p>
            tarnwick.json is overwritten with the file as it was in “{c.message}” ({c.date}), version {shortSha(c.sha)}.
          </p>
          <p>{restoreRestart}</p>
        </>
      ),
      confirmLabel: 'Restore',
    }),
  });
  // One undo: the newest backup when the file was edited since, otherwise the version before it.
  const undo = useAction(async () => report('Undo last change', await api.history.smartRestore()), {
    ask: () => {
      const newest = list?.page === 1 ? list.commits[0] : undefined;
      const back = newest && !newest.is_live ? newest : list?.page === 1 ? list.commits[1] : undefined;
      return {
        title: 'Undo the last change?',
        body: (
          <div data-testid="undo-question">
            <p>
              {back
                ? `tarnwick.json goes back to “${back.message}” (${back.date}), version ${shortSha(back.sha)}.`
                : 'tarnwick.json goes back to the newest backup when it was edited since, otherwise to the version before it.'}
            </p>
            <p>{restoreRestart}</p>
          </div>
        ),
        confirmLabel: 'Undo last change',
      };
    },
  });
  const busy = restore.busy || undo.busy;

  return (
    <section>
      <div class="section-head">
        <h1 tabIndex={-1}>History</h1>
        <div class="row">
          <button class="button danger" disabled={busy} onClick={() => undo.start()} data-testid="history-undo">
            {undo.busy ? 'Undoing…' : 'Undo last change'}
          </button>
        </div>
      </div>
      {busy && <Spinner label="Restoring and restarting the gateway…" />}
      {outcome && (
        <div class={`result ${outcome.result.error === null ? 'ok' : 'bad'}`} data-testid="restore-result" role="status">
          <h3>
            {outcome.what}: {outcome.result.message}
          </h3>
          <dl class="facts small">
            <dt>Restored</dt>
            <dd class="mono">{outcome.result.restored_sha ?? '—'}</dd>
            <dt>Gateway restart</dt>
            <dd>
              {outcome.result.error === null ? (
                <span class="pill ok">restarted</span>
              ) : (
                <>
                  <span class="pill bad">failed</span> <span class="error-text">{outcome.result.error || '(no error text)'}</span>
                </>
              )}
            </dd>
          </dl>
        </div>
      )}
      <div class="card">
        <div class="row spread">
          <h2>Backups</h2>
          {list && <span class="muted small">{list.total} in total</span>}
        </div>
        {listError && <p class="error-text" role="alert">The history could not be read: {listError}</p>}
        {!list ? (
          !listError && <Spinner label="Reading the history…" />
        ) : list.commits.length === 0 ? (
          <p class="muted">No backups yet.</p>
        ) : (
          <div class="table-wrap">
            <table class="list" data-testid="commits">
              <thead>
                <tr>
                  <th>Commit</th>
                  <th>Change</th>
                  <th>
                    <span class="sr-only">Actions</span>
                  </th>
                </tr>
              </thead>
              <tbody>
                {list.commits.map((c) => (
                  <tr class={selected?.sha === c.sha ? 'selected' : undefined}>
                    <td class="mono">{shortSha(c.sha)}</td>
                    <td>
                      <div class="row" title={c.message}>
                        <CommitTitle message={c.message} />
                        {c.is_live && (
                          <span class="pill ok" title="This version is what tarnwick.json holds now" data-testid="live-mark">
                            live
                          </span>
                        )}
                      </div>
                      <div class="small muted">{c.date}</div>
                      <ChangedMembers commit={c} />
                    </td>
                    <td>
                      <div class="row nowrap">
                        <button class="button small" onClick={() => select(c)} aria-pressed={selected?.sha === c.sha} data-testid="show-diff">
                          Changes
                        </button>
                        <button class="button small danger" disabled={busy} onClick={() => restore.start(c)} data-testid="restore-commit">
                          Restore
                        </button>
                      </div>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
        {list && list.total_pages > 1 && (
          <nav class="row pager" aria-label="Pages">
            <button class="button small" disabled={page <= 1} onClick={() => loadPage(page - 1)}>
              ← Newer
            </button>
            <span class="small">
              Page {page} of {list.total_pages}
            </span>
            <button class="button small" disabled={page >= list.total_pages} onClick={() => loadPage(page + 1)} data-testid="older">
              Older →
            </button>
          </nav>
        )}
      </div>
      {selected && (
        <div class="card" data-testid="diff-card">
          <div class="row spread">
            <h2>
              Changes in <span class="mono">{shortSha(selected.sha)}</span>
            </h2>
            <div class="row" role="group" aria-label="Diff layout">
              <button class="button small" aria-pressed={mode === 'split'} onClick={() => setMode('split')}>
                Side by side
              </button>
              <button class="button small" aria-pressed={mode === 'unified'} onClick={() => setMode('unified')} data-testid="unified">
                Unified
              </button>
            </div>
          </div>
          <p class="muted small">{selected.message}</p>
          {fileError && <p class="error-text" role="alert">{fileError}</p>}
          {!file ? (
            !fileError && <Spinner label="Reading both versions…" />
          ) : (
            <DiffView
              oldText={file.parent_content ?? ''}
              newText={file.content ?? ''}
              mode={mode}
              oldLabel={file.parent_sha ? `parent ${shortSha(file.parent_sha)}` : 'no parent'}
              newLabel={`${shortSha(file.sha)}${file.content === null ? ' (no file)' : ''}`}
            />
          )}
        </div>
      )}
    </section>
  );
}
