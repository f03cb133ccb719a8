import { act, cleanup, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../api/endpoints', () => ({ api: { status: vi.fn(), history: { commits: vi.fn() } } }));
// The chart draws on a canvas, which the test document lacks; its samples are what matter here.
vi.mock('../ui/usage-chart', () => ({
  UsageChart: ({ samples }: { samples: unknown[] }) => <div data-testid="usage-chart" data-samples={samples.length} />,
}));
const { api } = await import('../api/endpoints');
const { clockTime, exactTime } = await import('../lib/format');
const { default: Overview, addSample, overviewState } = await import('./overview');
const status = api.status as unknown as ReturnType<typeof vi.fn>;
const commits = api.history.commits as unknown as ReturnType<typeof vi.fn>;

const STATUS = {
  success: true,
  message: 'Configuration status retrieved successfully',
  config_path: '/h/.tarnwick/tarnwick.json',
  server_config_path: '/h/.tarnwick/server-config.json',
  default_model: 'vorqa/GLM',
  fallback_models: [],
  memory_search_model: 'Qwen3-VL-Embedding-8B',
  total_models: 2,
  api_key_configured: false,
  auth_enabled: true,
  last_backup: '/h/backup/tarnwick.json@abcdef0123456789',
  system_resources: {
    memory: { total: 100, used: 50, available: 50, percent: 50.0 },
    cpu: { percent: 12.5 },
    disk: { total: 100, used: 10, free: 90, percent: 10.0 },
  },
};

const START = new Date(Date.UTC(2025, 2, 1, 14, 0, 0));

const settle = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(START);
  overviewState.set({ status: null, receivedAt: null, error: null, samples: [] });
  status.mockReset();
  commits.mockReset();
  commits.mockResolvedValue({
    message: '',
    commits: [{ sha: 'abcdef0123456789', message: 'Backup tarnwick.json (post-api-write) 2025-03-01T13:58:00', date: '2025-03-01 13:58:00 +0000' }],
    total: 1,
    page: 1,
    page_size: 20,
    total_pages: 1,
  });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('overview', () => {
  it('keeps the last figures, faded, saying since when, while the server is away', async () => {
    status.mockResolvedValueOnce(STATUS).mockRejectedValue(new Error('Cannot reach the server: no answer'));
    render(<Overview />);
    await settle();
    expect(screen.getByTestId('overview-figures').dataset.stale).toBeUndefined();
    await advance(3000);
    await advance(60000);
    expect(screen.getByTestId('overview-figures').dataset.stale).toBe('true');
    expect(screen.getByTestId('stale-note').textContent).toBe(
      `These figures are from ${clockTime(START)} (1 minute ago): Cannot reach the server: no answer`,
    );
    expect(screen.getByTestId('default-model').textContent).toBe('vorqa/GLM');
  });

  it('says when the last backup was made, with the exact time on hover, and badges by meaning', async () => {
    status.mockResolvedValue(STATUS);
    render(<Overview />);
    await settle();
    await settle();
    const when = screen.getByTestId('last-backup-time');
    expect(when.textContent).toBe('2 minutes ago');
    expect(when.getAttribute('title')).toBe(`${exactTime(new Date(Date.UTC(2025, 2, 1, 13, 58)))} (post-api-write)`);
    expect(screen.getByTestId('last-backup').textContent).not.toContain('/h/backup');
    expect(screen.getByText('required').className).toBe('pill ');
    expect(screen.getByText('not set').className).toBe('pill warn');
  });

  it('keeps the chart samples across visits of the screen', async () => {
    status.mockResolvedValue(STATUS);
    const first = render(<Overview />);
    await settle();
    await advance(3000);
    first.unmount();
    render(<Overview />);
    await settle();
    expect(Number(screen.getByTestId('usage-chart').dataset.samples)).toBe(3);
  });
});

describe('samples', () => {
  const at = (time: number) => ({ time, memory: 1, cpu: 2, disk: 3 });
  it('break the line where polling paused, and stay bounded', () => {
    expect(addSample([at(0)], at(3))).toEqual([at(0), at(3)]);
    expect(addSample([at(0)], at(60)).map((s) => s.memory)).toEqual([1, null, 1]);
    let many: ReturnType<typeof at>[] = [];
    for (let i = 0; i < 1300; i++) many = addSample(many, at(i * 3)) as typeof many;
    expect(many.length).toBe(1200);
    expect(many[many.length - 1].time).toBe(1299 * 3);
  });
});
