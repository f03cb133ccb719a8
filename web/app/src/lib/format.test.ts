import { describe, expect, it } from 'vitest';
import { clockTime, parseGitDate, relativeTime, splitBackupRef } from './format';

describe('times for people', () => {
  const now = new Date(2025, 2, 1, 14, 5, 9);
  it.each([
    [0, 'just now'],
    [-40, '40 seconds ago'],
    [-60, '1 minute ago'],
    [-125, '2 minutes ago'],
    [-3 * 3600 - 5, '3 hours ago'],
    [-86400 * 2, '2 days ago'],
    [90, 'in 1 minute'],
  ])('%i s reads "%s"', (offset, text) => {
    expect(relativeTime(new Date(now.getTime() + offset * 1000), now)).toBe(text);
  });

  it('reads the clock in hours, minutes and seconds', () => {
    expect(clockTime(new Date(2025, 0, 2, 4, 5, 6))).toBe('04:05:06');
  });

  it.each([
    ['2025-03-01 14:05:09 +0100', Date.UTC(2025, 2, 1, 13, 5, 9)],
    ['2025-03-01 14:05:09 -0230', Date.UTC(2025, 2, 1, 16, 35, 9)],
    ['nonsense', null],
  ])('git date %s', (text, ms) => {
    expect(parseGitDate(text)?.getTime() ?? null).toBe(ms);
  });

  it('splits a backup reference', () => {
    expect(splitBackupRef('/h/backup/tarnwick.json@0123abcd')).toEqual({ path: '/h/backup/tarnwick.json', commit: '0123abcd' });
    expect(splitBackupRef('/h/backup/tarnwick.json')).toEqual({ path: '/h/backup/tarnwick.json', commit: null });
  });
});
