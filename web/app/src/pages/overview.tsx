// The machine and the configuration at a glance. The figures and the chart's samples live in
// this module for the page's life, so the screen comes back as it was left; when the server
// stops answering, the last figures stay, faded, with the time they are from.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api/endpoints';
import type { ConfigStatusResponse } from '../api/types.gen';
import { bytes, clockTime, exactTime, parseGitDate, relativeTime, splitBackupRef } from '../lib/format';
import { Store, useStore } from '../lib/store';
import { Spinner } from '../ui/feedback';
import { UsageChart, type UsageSample } from '../ui/usage-chart';
import './overview.css';

const POLL_MS = 3000;
/** An hour of samples at one per poll. */
const MAX_SAMPLES = 1200;

interface OverviewState {
  status: ConfigStatusResponse | null;
  /** When the status shown was received (ms since the epoch). */
  receivedAt: number | null;
  /** Why the last poll failed, while it keeps failing. */
  error: string | null;
  samples: UsageSample[];
}

export const overviewState = new Store<OverviewState>({ status: null, receivedAt: null, error: null, samples: [] });

/** The samples with a new one; a pause in polling (the screen was left) breaks the line. */
export function addSample(samples: UsageSample[], sample: UsageSample, pollSeconds = POLL_MS / 1000): UsageSample[] {
  const last = samples[samples.length - 1];
  const next = [...samples];
  if (last && sample.time - last.time > 3 * pollSeconds) {
    next.push({ time: last.time + pollSeconds, memory: null, cpu: null, disk: null });
  }
  next.push(sample);
  return next.length > MAX_SAMPLES ? next.slice(next.length - MAX_SAMPLES) : next;
}

interface BackupWhen {
  commit: string;
  at: Date | null;
  subject: string | null;
}

/** When the last backup's commit was made, looked up once per commit in the newest history page. */
const backupWhen = new Store<BackupWhen | null>(null);
let backupLookup: string | null = null;

async function lookUpBackup(commit: string) {
  if (backupLookup === commit) return;
  backupLookup = commit;
  try {
    const page = await api.history.commits(1, 20);
    const c = page.commits.find((x) => x.sha === commit || x.sha.startsWith(commit) || commit.startsWith(x.sha));
    if (backupLookup === commit) backupWhen.set({ commit, at: c ? parseGitDate(c.date) : null, subject: c?.message ?? null });
  } catch {
    // Without the history the commit alone is shown; the next change of commit tries again.
    if (backupLookup === commit) backupWhen.set({ commit, at: null, subject: null });
  }
}

function Meter({ label, percent, detail }: { label: string; percent: number; detail: string }) {
  const level = percent >= 90 ? 'bad' : percent >= 75 ? 'warn' : '';
  return (
    <div class="meter">
      <div class="meter-label">
        <span>{label}</span>
        <strong>{percent.toFixed(1)}%</strong>
      </div>
      <div class="meter-bar" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
        <div class={`meter-fill ${level}`} style={{ width: `${Math.min(100, percent)}%` }} />
      </div>
      <div class="muted small">{detail}</div>
    </div>
  );
}

/** ok: as it should be; warn: needs a look; neutral: a plain fact. */
function Badge({ tone, children }: { tone: 'ok' | 'warn' | 'neutral'; children: string }) {
  return <span class={`pill ${tone === 'neutral' ? '' : tone}`}>{children}</span>;
}

function LastBackup({ reference, now }: { reference: string | null; now: Date }) {
  const when = useStore(backupWhen);
  const commit = reference ? splitBackupRef(reference).commit : null;
  useEffect(() => {
    if (commit) lookUpBackup(commit);
  }, [commit]);
  if (!reference) return <span class="muted">none yet</span>;
  if (!commit) return <span>made (its time is not recorded)</span>;
  if (!when || when.commit !== commit) return <span class="muted">…</span>;
  if (!when.at) return <span title={`Commit ${commit}`}>commit {commit.slice(0, 8)} (time not known)</span>;
  const reason = when.subject ? /\(([^)]+)\)/.exec(when.subject)?.[1] : undefined;
  return (
    <time dateTime={when.at.toISOString()} title={`${exactTime(when.at)}${reason ? ` (${reason})` : ''}`} data-testid="last-backup-time">
      {relativeTime(when.at, now)}
    </time>
  );
}

export default function Overview() {
  const state = useStore(overviewState);
  const [now, setNow] = useState(() => new Date());

  useEffect(() => {
    let timer: number | undefined;
    let live = true;
    const controller = new AbortController();
    const poll = async () => {
      if (document.visibilityState !== 'hidden') {
        try {
          const s = await api.status({ signal: controller.signal });
          if (!live) return;
          const at = Date.now();
          const r = s.system_resources;
          const sample = { time: at / 1000, memory: r.memory.percent, cpu: r.cpu.percent, disk: r.disk.percent };
          overviewState.update((old) => ({ status: s, receivedAt: at, error: null, samples: addSample(old.samples, sample) }));
        } catch (e) {
          if (!live || (e as Error).name === 'AbortError') return;
          overviewState.update((old) => ({ ...old, error: (e as Error).message }));
        }
      }
      setNow(new Date());
      if (live) timer = window.setTimeout(poll, POLL_MS);
    };
    poll();
    return () => {
      live = false;
      controller.abort();
      clearTimeout(timer);
    };
  }, []);

  const { status, error, receivedAt, samples } = state;
  if (!status) {
    return (
      <section>
        <h1 tabIndex={-1}>Overview</h1>
        {error ? <p class="error-text">Status not available: {error}</p> : <Spinner label="Reading the status…" />}
      </section>
    );
  }
  const r = status.system_resources;
  const stale = error !== null;
  const since = receivedAt !== null ? new Date(receivedAt) : null;
  return (
    <section>
      <div class="section-head">
        <h1 tabIndex={-1}>Overview</h1>
        {stale ? (
          <span class="pill bad">Not updated</span>
        ) : (
          <span class="muted small">Updated every {POLL_MS / 1000} s</span>
        )}
      </div>
      {stale && since && (
        <p class="stale-note" role="status" data-testid="stale-note">
          These figures are from {clockTime(since)} ({relativeTime(since, now)}): {error}
        </p>
      )}
      <div class={stale ? 'overview-figures stale' : 'overview-figures'} data-testid="overview-figures" data-stale={stale || undefined}>
        <div class="card-grid">
          <div class="card">
            <h2>Models</h2>
            <dl class="facts">
              <dt>Default</dt>
              <dd data-testid="default-model">{status.default_model ?? <span class="muted">not set</span>}</dd>
              <dt>Fallbacks</dt>
              <dd>{status.fallback_models?.length ? status.fallback_models.join(', ') : <span class="muted">none</span>}</dd>
              <dt>Memory search</dt>
              <dd>{status.memory_search_model ?? <span class="muted">not set</span>}</dd>
              <dt>Configured</dt>
              <dd>
                {status.total_models} {status.total_models === 1 ? 'model' : 'models'}
              </dd>
            </dl>
          </div>
          <div class="card">
            <h2>Access</h2>
            <dl class="facts">
              <dt>Provider key</dt>
              <dd>{status.api_key_configured ? <Badge tone="ok">configured</Badge> : <Badge tone="warn">not set</Badge>}</dd>
              <dt>Console token</dt>
              <dd>{status.auth_enabled ? <Badge tone="neutral">required</Badge> : <Badge tone="warn">authentication off</Badge>}</dd>
              <dt>Last backup</dt>
              <dd data-testid="last-backup">
                <LastBackup reference={status.last_backup} now={now} />
              </dd>
            </dl>
          </div>
        </div>
        <div class="card">
          <h2>Machine</h2>
          <div class="meters">
            <Meter label="Memory" percent={r.memory.percent} detail={`${bytes(r.memory.used)} of ${bytes(r.memory.total)}`} />
            <Meter label="CPU" percent={r.cpu.percent} detail="all cores" />
            <Meter label="Disk /" percent={r.disk.percent} detail={`${bytes(r.disk.used)} of ${bytes(r.disk.total)}`} />
          </div>
          <UsageChart samples={samples} />
        </div>
        <div class="card">
          <h2>Files</h2>
          <dl class="facts">
            <dt>Gateway configuration</dt>
            <dd class="mono small">{status.config_path}</dd>
            <dt>Server settings</dt>
            <dd class="mono small">{status.server_config_path}</dd>
          </dl>
        </div>
      </div>
    </section>
  );
}
