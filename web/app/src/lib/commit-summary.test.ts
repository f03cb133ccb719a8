import { describe, expect, it } from 'vitest';
import type { ChangedPath } from '../api/types.gen';
import { changeSign, rowSummary } from './commit-summary';

const path = (p: string, change: ChangedPath['change'] = 'changed', secret = false): ChangedPath => ({ path: p, change, secret });
const commit = (changed_paths: ChangedPath[], changed_paths_truncated = false, changed_paths_error: string | null = null) => ({
  changed_paths,
  changed_paths_truncated,
  changed_paths_error,
});

describe('the changes a history row shows', () => {
  it('names the members, the secret ones marked', () => {
    const s = rowSummary(commit([path('agents.defaults.model.primary'), path('channels.telegram.botToken', 'changed', true)]));
    expect(s.text).toBe('agents.defaults.model.primary, channels.telegram.botToken (secret)');
    expect(s.shown.map((i) => i.label)).toEqual(['agents.defaults.model.primary', 'channels.telegram.botToken (secret)']);
    expect(s.hidden).toEqual([]);
    expect(s.error).toBeNull();
  });

  it('shows the first few and keeps the rest, saying when the server listed not all', () => {
    const many = Array.from({ length: 8 }, (_, i) => path(`m${i}`, 'added'));
    const s = rowSummary(commit(many, true), 5);
    expect(s.shown.map((i) => i.path)).toEqual(['m0', 'm1', 'm2', 'm3', 'm4']);
    expect(s.hidden.map((i) => i.path)).toEqual(['m5', 'm6', 'm7']);
    expect(s.truncated).toBe(true);
    expect(s.text).toMatch(/^m0, m1, .*m7, and more$/);
  });

  it.each([
    [commit([], false, 'tarnwick.json in this commit is not valid JSON'), 'tarnwick.json in this commit is not valid JSON'],
    [commit([path('x')], false, 'No tarnwick.json in this commit'), 'No tarnwick.json in this commit'],
    [commit([]), 'No member changed'],
    [commit([], true), 'Too many changes to list'],
  ])('says why nothing is listed: %j', (c, text) => {
    const s = rowSummary(c);
    expect(s.text).toBe(text);
    if (c.changed_paths_error !== null) expect(s.error).toBe(text);
  });

  it('signs additions and removals only', () => {
    expect([changeSign('added'), changeSign('removed'), changeSign('changed')]).toEqual(['+', '−', '']);
  });
});
