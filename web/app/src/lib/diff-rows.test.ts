import { describe, expect, it } from 'vitest';
import { countChanges, diffRows, foldUnchanged, unifiedRows } from './diff-rows';

const lines = (n: number, change?: [number, string]) =>
  Array.from({ length: n }, (_, i) => (change && change[0] === i ? change[1] : `line ${i + 1}`)).join('\n') + '\n';

describe('diff rows', () => {
  it('pairs a changed line side by side and numbers both sides', () => {
    const rows = diffRows('a\nb\nc\n', 'a\nB\nc\nd\n');
    expect(rows).toEqual([
      { kind: 'same', oldNo: 1, newNo: 1, oldText: 'a', newText: 'a' },
      { kind: 'change', oldNo: 2, newNo: 2, oldText: 'b', newText: 'B' },
      { kind: 'same', oldNo: 3, newNo: 3, oldText: 'c', newText: 'c' },
      { kind: 'add', newNo: 4, newText: 'd' },
    ]);
    expect(countChanges(rows)).toEqual({ added: 2, removed: 1 });
  });

  it('shows a file that appeared as all added, and one that went as all removed', () => {
    expect(diffRows('', 'x\ny\n').map((r) => r.kind)).toEqual(['add', 'add']);
    expect(diffRows('x\n', '').map((r) => r.kind)).toEqual(['del']);
  });

  it('folds long unchanged stretches down to three lines of context', () => {
    const rows = foldUnchanged(diffRows(lines(40), lines(40, [20, 'changed'])));
    expect(rows.map((r) => (r.kind === 'fold' ? `fold ${r.hidden}` : r.kind))).toEqual([
      'fold 17', 'same', 'same', 'same', 'change', 'same', 'same', 'same', 'fold 16',
    ]);
  });

  it('lists removed lines before added ones in the unified view', () => {
    const rows = unifiedRows(diffRows('a\nb\nc\n', 'a\nB\nC\n'));
    expect(rows.map((r) => `${r.kind}:${r.oldText ?? r.newText}`)).toEqual(['same:a', 'del:b', 'del:c', 'add:B', 'add:C']);
  });
});
