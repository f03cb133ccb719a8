// Rows of a line diff between two versions of a file, for a side-by-side or a unified view,
// with long unchanged stretches folded down to a few lines of context.
import { diffLines } from 'diff';

export interface DiffRow {
  kind: 'same' | 'del' | 'add' | 'change' | 'fold';
  oldNo?: number;
  newNo?: number;
  oldText?: string;
  newText?: string;
  /** For a fold: how many unchanged lines it hides. */
  hidden?: number;
}

function splitLines(value: string): string[] {
  const lines = value.split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  return lines;
}

/** Side-by-side rows: removed and added lines that follow each other are paired up. */
export function diffRows(oldText: string, newText: string): DiffRow[] {
  const rows: DiffRow[] = [];
  let oldNo = 1;
  let newNo = 1;
  const parts = diffLines(oldText, newText);
  for (let i = 0; i < parts.length; i++) {
    const part = parts[i];
    const lines = splitLines(part.value);
    if (part.removed && parts[i + 1]?.added) {
      const added = splitLines(parts[i + 1].value);
      const n = Math.max(lines.length, added.length);
      for (let j = 0; j < n; j++) {
        const hasOld = j < lines.length;
        const hasNew = j < added.length;
        rows.push({
          kind: hasOld && hasNew ? 'change' : hasOld ? 'del' : 'add',
          oldNo: hasOld ? oldNo++ : undefined,
          newNo: hasNew ? newNo++ : undefined,
          oldText: hasOld ? lines[j] : undefined,
          newText: hasNew ? added[j] : undefined,
        });
      }
      i++;
    } else if (part.removed) {
      for (const l of lines) rows.push({ kind: 'del', oldNo: oldNo++, oldText: l });
    } else if (part.added) {
      for (const l of lines) rows.push({ kind: 'add', newNo: newNo++, newText: l });
    } else {
      for (const l of lines) rows.push({ kind: 'same', oldNo: oldNo++, newNo: newNo++, oldText: l, newText: l });
    }
  }
  return rows;
}

/** Unchanged runs longer than twice the context become one fold row. */
export function foldUnchanged(rows: DiffRow[], context = 3): DiffRow[] {
  const out: DiffRow[] = [];
  let i = 0;
  while (i < rows.length) {
    if (rows[i].kind !== 'same') {
      out.push(rows[i++]);
      continue;
    }
    let j = i;
    while (j < rows.length && rows[j].kind === 'same') j++;
    const run = rows.slice(i, j);
    const keepBefore = i === 0 ? 0 : context;
    const keepAfter = j === rows.length ? 0 : context;
    if (run.length > keepBefore + keepAfter + 1) {
      out.push(...run.slice(0, keepBefore));
      out.push({ kind: 'fold', hidden: run.length - keepBefore - keepAfter });
      out.push(...run.slice(run.length - keepAfter));
    } else {
      out.push(...run);
    }
    i = j;
  }
  return out;
}

/** Unified rows: a changed pair becomes its removed line followed by its added line. */
export function unifiedRows(rows: DiffRow[]): DiffRow[] {
  const out: DiffRow[] = [];
  const pendingAdds: DiffRow[] = [];
  const flush = () => out.push(...pendingAdds.splice(0));
  for (const r of rows) {
    if (r.kind === 'change') {
      out.push({ kind: 'del', oldNo: r.oldNo, oldText: r.oldText });
      pendingAdds.push({ kind: 'add', newNo: r.newNo, newText: r.newText });
    } else if (r.kind === 'del') {
      out.push(r);
    } else if (r.kind === 'add') {
      pendingAdds.push(r);
    } else {
      flush();
      out.push(r);
    }
  }
  flush();
  return out;
}

export function countChanges(rows: DiffRow[]): { added: number; removed: number } {
  let added = 0;
  let removed = 0;
  for (const r of rows) {
    if (r.kind === 'add' || r.kind === 'change') added++;
    if (r.kind === 'del' || r.kind === 'change') removed++;
  }
  return { added, removed };
}
