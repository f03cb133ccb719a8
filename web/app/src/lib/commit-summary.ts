// What one row of the history says a commit changed, from the commit list's own members: the
// changed member paths (names only: the server never sends their values), each secret one
// marked "(secret)", a note when the list was cut short, or why nothing could be listed.
import type { ChangedPath, CommitInfo } from '../api/types.gen';

export interface ChangeItem {
  /** agents.defaults.model.primary, or channels.telegram.botToken (secret) */
  label: string;
  path: string;
  change: ChangedPath['change'];
  secret: boolean;
}

export interface RowSummary {
  /** The first few, shown in the row. */
  shown: ChangeItem[];
  /** The rest of those the server listed, behind a toggle. */
  hidden: ChangeItem[];
  /** More members changed than the server lists. */
  truncated: boolean;
  /** Why no members are listed (a file that is not JSON, for example); null when they are. */
  error: string | null;
  /** The whole summary as one line, for a tooltip or a screen reader. */
  text: string;
}

/** How many changed members a row shows before "N more". */
export const SHOWN_IN_ROW = 5;

export function changeItem(p: ChangedPath): ChangeItem {
  return { label: p.secret ? `${p.path} (secret)` : p.path, path: p.path, change: p.change, secret: p.secret };
}

export function rowSummary(commit: Pick<CommitInfo, 'changed_paths' | 'changed_paths_truncated' | 'changed_paths_error'>, shown = SHOWN_IN_ROW): RowSummary {
  const error = commit.changed_paths_error;
  const truncated = commit.changed_paths_truncated;
  const items = commit.changed_paths.map(changeItem);
  let text: string;
  if (error !== null) text = error;
  else if (items.length === 0) text = truncated ? 'Too many changes to list' : 'No member changed';
  else text = items.map((i) => i.label).join(', ') + (truncated ? ', and more' : '');
  return { shown: items.slice(0, shown), hidden: items.slice(shown), truncated, error, text };
}

/** The sign before a path: + added, − removed, nothing for a changed value. */
export function changeSign(change: ChangedPath['change']): string {
  return change === 'added' ? '+' : change === 'removed' ? '−' : '';
}
