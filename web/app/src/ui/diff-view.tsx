import { useMemo } from 'preact/hooks';
import { countChanges, diffRows, foldUnchanged, unifiedRows, type DiffRow } from '../lib/diff-rows';

export type DiffMode = 'split' | 'unified';

function Fold({ row, span }: { row: DiffRow; span: number }) {
  return (
    <tr class="d-fold">
      <td colSpan={span}>⋯ {row.hidden} unchanged lines</td>
    </tr>
  );
}

export function DiffView({ oldText, newText, mode, oldLabel, newLabel }: {
  oldText: string;
  newText: string;
  mode: DiffMode;
  oldLabel: string;
  newLabel: string;
}) {
  const rows = useMemo(() => diffRows(oldText, newText), [oldText, newText]);
  const counts = countChanges(rows);
  const shown = useMemo(() => foldUnchanged(mode === 'split' ? rows : unifiedRows(rows)), [rows, mode]);
  if (counts.added === 0 && counts.removed === 0) return <p class="muted" data-testid="diff-same">No difference.</p>;
  return (
    <div class="diff" data-testid="diff">
      <p class="small">
        <span class="d-count-add">+{counts.added}</span> <span class="d-count-del">−{counts.removed}</span> lines
      </p>
      <div class="table-wrap">
        {mode === 'split' ? (
          <table class="diff-table split">
            <colgroup>
              <col class="d-no-col" />
              <col />
              <col class="d-no-col" />
              <col />
            </colgroup>
            <thead>
              <tr>
                <th colSpan={2}>{oldLabel}</th>
                <th colSpan={2}>{newLabel}</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((r) =>
                r.kind === 'fold' ? (
                  <Fold row={r} span={4} />
                ) : (
                  <tr class={`d-${r.kind}`}>
                    <td class="d-no">{r.oldNo ?? ''}</td>
                    <td class={`d-text ${r.kind === 'del' || r.kind === 'change' ? 'd-old' : ''}`}>{r.oldText ?? ''}</td>
                    <td class="d-no">{r.newNo ?? ''}</td>
                    <td class={`d-text ${r.kind === 'add' || r.kind === 'change' ? 'd-new' : ''}`}>{r.newText ?? ''}</td>
                  </tr>
                ),
              )}
            </tbody>
          </table>
        ) : (
          <table class="diff-table unified">
            <colgroup>
              <col class="d-no-col" />
              <col class="d-no-col" />
              <col class="d-sign-col" />
              <col />
            </colgroup>
            <tbody>
              {shown.map((r) =>
                r.kind === 'fold' ? (
                  <Fold row={r} span={4} />
                ) : (
                  <tr class={`d-${r.kind}`}>
                    <td class="d-no">{r.oldNo ?? ''}</td>
                    <td class="d-no">{r.newNo ?? ''}</td>
                    <td class="d-sign">{r.kind === 'add' ? '+' : r.kind === 'del' ? '−' : ' '}</td>
                    <td class={`d-text ${r.kind === 'add' ? 'd-new' : r.kind === 'del' ? 'd-old' : ''}`}>{r.kind === 'add' ? r.newText : r.oldText}</td>
                  </tr>
                ),
              )}
            </tbody>
          </table>
        )}
      </div>
    </div>
  );
}
