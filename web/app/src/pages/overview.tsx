import { useEffect, useState } from 'preact/hooks';
import { api } from '../api/endpoints';
import type { ConfigStatusResponse } from '../api/types.gen';
import { backupRef, bytes } from '../lib/format';
import { Spinner } from '../ui/feedback';
import { UsageChart, type UsageSample } from '../ui/usage-chart';

const POLL_MS = 3000;
const HISTORY_SECONDS = 5 * 60;

// Kept across visits of the screen, so the chart does not start empty each time.
let history: UsageSample[] = [];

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

function YesNo({ value, yes, no }: { value: boolean; yes: string; no: string }) {
  return <span class={`pill ${value ? 'ok' : 'warn'}`}>{value ? yes : no}</span>;
}

export default function Overview() {
  const [status, setStatus] = useState<ConfigStatusResponse | null>(null);
  const [samples, setSamples] = useState<UsageSample[]>(history);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let timer: number | undefined;
    let live = true;
    const controller = new AbortController();
    const poll = async () => {
      if (document.visibilityState !== 'hidden') {
        try {
          const s = await api.status({ signal: controller.signal });
          if (!live) return;
          setStatus(s);
          setError(null);
          const now = Date.now() / 1000;
          const r = s.system_resources;
          history = [...history, { time: now, memory: r.memory.percent, cpu: r.cpu.percent, disk: r.disk.percent }].filter(
            (x) => x.time >= now - HISTORY_SECONDS,
          );
          setSamples(history);
        } catch (e) {
          if (!live || (e as Error).name === 'AbortError') return;
          setError((e as Error).message);
        }
      }
      if (live) timer = window.setTimeout(poll, POLL_MS);
    };
    poll();
    return () => {
      live = false;
      controller.abort();
      clearTimeout(timer);
    };
  }, []);

  if (!status) {
    return (
      <section>
        <h1 tabIndex={-1}>Overview</h1>
        {error ? <p class="error-text">Status not available: {error}</p> : <Spinner label="Reading the status…" />}
      </section>
    );
  }
  const r = status.system_resources;
  return (
    <section>
      <div class="section-head">
        <h1 tabIndex={-1}>Overview</h1>
        {error ? <span class="pill bad">Status not updated: {error}</span> : <span class="muted small">Updated every {POLL_MS / 1000} s</span>}
      </div>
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
            <dd>{status.total_models} models</dd>
          </dl>
        </div>
        <div class="card">
          <h2>Access</h2>
          <dl class="facts">
            <dt>Provider key</dt>
            <dd>
              <YesNo value={status.api_key_configured} yes="configured" no="not set" />
            </dd>
            <dt>Console token</dt>
            <dd>
              <YesNo value={status.auth_enabled} yes="required" no="authentication off" />
            </dd>
            <dt>Last backup</dt>
            <dd class="mono small">{backupRef(status.last_backup)}</dd>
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
    </section>
  );
}
