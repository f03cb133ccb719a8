import { cleanup, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CommitInfo, CommitListResponse } from '../api/types.gen';

vi.mock('../api/endpoints', () => ({ api: { history: { commits: vi.fn(), file: vi.fn() } } }));
const { api } = await import('../api/endpoints');
const { default: History } = await import('./history');
const commits = api.history.commits as unknown as ReturnType<typeof vi.fn>;

const row = (sha: string, extra: Partial<CommitInfo>): CommitInfo => ({
  sha: sha.repeat(40),
  message: 'Backup tarnwick.json (post-api-write) 2025-03-01T14:05:09',
  date: '2025-03-01 14:05:09 +0000',
  changed_paths: [],
  changed_paths_truncated: false,
  changed_paths_error: null,
  is_live: false,
  ...extra,
});

afterEach(cleanup);

describe('history rows', () => {
  it('say what each commit changed, never a value, and mark the live one', async () => {
    const page: CommitListResponse = {
      message: 'Commits retrieved successfully',
      commits: [
        row('a', { changed_paths: [{ path: 'channels.telegram.botToken', change: 'changed', secret: true }] }),
        row('b', { changed_paths: [{ path: 'agents.defaults.model.primary', change: 'changed', secret: false }], is_live: true }),
        row('c', { changed_paths_error: 'tarnwick.json in this commit is not valid JSON' }),
        row('d', { changed_paths: [{ path: 'gateway.port', change: 'added', secret: false }] }),
      ],
      total: 4,
      page: 1,
      page_size: 10,
      total_pages: 1,
    };
    commits.mockResolvedValue(page);
    render(<History />);
    const members = await screen.findAllByTestId('changed-members');
    expect(members.map((m) => m.textContent)).toEqual([
      'channels.telegram.botToken (secret)',
      'agents.defaults.model.primary',
      'tarnwick.json in this commit is not valid JSON',
      '+gateway.port',
    ]);
    const live = screen.getAllByTestId('live-mark');
    expect(live).toHaveLength(1);
    expect(live[0].closest('tr')?.textContent).toContain('agents.defaults.model.primary');
  });
});
