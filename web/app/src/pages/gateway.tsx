// The gateway's own commands. They can take minutes (upgrade, reinstall): one runs at a time,
// its button shows that it runs, and its result stays here when the operator looks elsewhere.
// Every result is titled by what the command did (succeeded, failed, timed out), not by the
// server's message, which says only that it ran.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api/endpoints';
import { commandOutcome, isSuccess, outcomeTitle, type CommandOutcome } from '../lib/command-outcome';
import { Store, useStore } from '../lib/store';
import { confirmAction, Spinner, toast } from '../ui/feedback';

type Op = 'start' | 'stop' | 'restart' | 'status' | 'doctor' | 'upgrade' | 'reinstall';

interface OpInfo {
  label: string;
  running: string;
  /** The question asked first, as a plain sentence, and what the action will do. */
  title?: string;
  confirm?: string;
  primary?: boolean;
  /** Stops or replaces what runs: the button and its question show it in red. */
  danger?: boolean;
}

const OPS: Record<Op, OpInfo> = {
  status: { label: 'Check health', running: 'Checking health…', primary: true },
  start: {
    label: 'Start',
    running: 'Starting…',
    title: 'Start the gateway?',
    confirm: 'Starts the gateway service; it begins answering its channels.',
  },
  restart: {
    label: 'Restart',
    running: 'Restarting…',
    title: 'Restart the gateway?',
    confirm: 'Stops the gateway and starts it again; its channels go unanswered meanwhile.',
  },
  stop: {
    label: 'Stop',
    running: 'Stopping…',
    title: 'Stop the gateway?',
    confirm: 'The gateway stops answering its channels until it is started again.',
    danger: true,
  },
  doctor: {
    label: 'Doctor (repair)',
    running: 'Running the doctor…',
    title: 'Run the doctor?',
    confirm: 'Checks the gateway and repairs what it finds; it may rewrite the configuration file.',
  },
  upgrade: {
    label: 'Upgrade',
    title: 'Upgrade the gateway?',
    running: 'Upgrading… this can take minutes',
    confirm: 'Installs the newest gateway from npm, runs its doctor and restarts it. This can take several minutes.',
    danger: true,
  },
  reinstall: {
    label: 'Reinstall service',
    title: 'Reinstall the gateway service?',
    running: 'Reinstalling… this can take minutes',
    confirm: 'Installs the gateway from npm again, reinstalls its background service and restarts it.',
    danger: true,
  },
};

type Result = { op: Op; at: Date; data: Record<string, unknown> } | { op: Op; at: Date; error: string };

// Outlive the screen: an upgrade started here keeps its state while the operator looks elsewhere.
const running = new Store<{ op: Op; since: number } | null>(null);
const lastResult = new Store<Result | null>(null);

async function runOp(op: Op) {
  if (running.get()) return;
  const info = OPS[op];
  if (info.confirm && !(await confirmAction({ title: info.title ?? `${info.label}?`, body: info.confirm, confirmLabel: info.label, danger: info.danger ?? false }))) return;
  running.set({ op, since: Date.now() });
  try {
    const data = (await api.process[op]()) as unknown as Record<string, unknown>;
    lastResult.set({ op, at: new Date(), data });
    const outcome = commandOutcome(op, data);
    toast(isSuccess(outcome) ? 'ok' : 'error', outcomeTitle(info.label, op, outcome), `gateway-${op}`);
  } catch (e) {
    lastResult.set({ op, at: new Date(), error: (e as Error).message });
    toast('error', `${info.label}: ${(e as Error).message}`, `gateway-${op}`);
  } finally {
    running.set(null);
  }
}

function Elapsed({ since }: { since: number }) {
  const [, tick] = useState(0);
  useEffect(() => {
    const t = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(t);
  }, []);
  const s = Math.floor((Date.now() - since) / 1000);
  return <span class="mono">{`${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`}</span>;
}

function Output({ text }: { text: unknown }) {
  if (typeof text !== 'string' || text === '') return <p class="muted small">No output.</p>;
  return <pre class="output">{text}</pre>;
}

function HealthData({ data }: { data: Record<string, unknown> }) {
  const entries = Object.entries(data);
  return (
    <dl class="facts" data-testid="health-data">
      {entries.map(([k, v]) => (
        <>
          <dt>{k}</dt>
          <dd class="mono small">{typeof v === 'object' && v !== null ? JSON.stringify(v) : String(v)}</dd>
        </>
      ))}
    </dl>
  );
}

// What a failed or stopped command left: its exit status when known, and its standard error.
function Failure({ outcome }: { outcome: Extract<CommandOutcome, { kind: 'failed' | 'timed-out' }> }) {
  return (
    <div data-testid="gateway-failure">
      <dl class="facts small">
        {outcome.kind === 'failed' && (
          <>
            <dt>Exit status</dt>
            <dd class="mono" data-testid="exit-status">
              {outcome.exitStatus ?? 'not zero'}
            </dd>
          </>
        )}
        {outcome.kind === 'timed-out' && (
          <>
            <dt>Stopped</dt>
            <dd>after {outcome.after}, its time limit</dd>
          </>
        )}
        {outcome.step && (
          <>
            <dt>Step</dt>
            <dd class="mono">{outcome.step}</dd>
          </>
        )}
      </dl>
      <h4>Standard error</h4>
      {outcome.stderr ? (
        <pre class="output error-text" data-testid="stderr">
          {outcome.stderr}
        </pre>
      ) : (
        <p class="muted small" data-testid="stderr">
          The command wrote nothing on its standard error.
        </p>
      )}
    </div>
  );
}

function ResultPanel({ result }: { result: Result }) {
  const info = OPS[result.op];
  if ('error' in result) {
    return (
      <div class="result bad" data-testid="gateway-result">
        <h3 data-testid="gateway-result-title">{outcomeTitle(info.label, result.op, { kind: 'request-failed', message: result.error })}</h3>
        <p class="error-text">{result.error}</p>
      </div>
    );
  }
  const d = result.data;
  const outcome = commandOutcome(result.op, d);
  const ok = isSuccess(outcome);
  const failure = outcome.kind === 'failed' || outcome.kind === 'timed-out' ? outcome : null;
  return (
    <div class={`result ${ok ? 'ok' : 'bad'}`} data-testid="gateway-result" data-outcome={outcome.kind}>
      <div class="row spread">
        <h3 data-testid="gateway-result-title">{outcomeTitle(info.label, result.op, outcome)}</h3>
        <span class="muted small">{result.at.toLocaleTimeString()}</span>
      </div>
      <p class="muted small">{String(d.message)}</p>
      {typeof d.command === 'string' && <p class="mono small muted">$ {d.command}</p>}
      {failure && <Failure outcome={failure} />}
      {result.op === 'status' && (
        <>
          <p>
            <span class={`pill ${d.healthy ? 'ok' : 'bad'}`} data-testid="healthy">
              {d.healthy ? 'Healthy' : 'Not healthy'}
            </span>
          </p>
          {d.health_data && typeof d.health_data === 'object' ? <HealthData data={d.health_data as Record<string, unknown>} /> : null}
          <details>
            <summary>Raw output</summary>
            <Output text={d.raw_output} />
          </details>
        </>
      )}
      {/* A command that printed nothing else shows its standard error as its output: once is enough. */}
      {'output' in d && !(failure && d.output === failure.stderr) && (
        <>
          {failure && <h4>Output</h4>}
          <Output text={d.output} />
        </>
      )}
      {/* Lines that mention a fix mean nothing when the run failed: its output is above. */}
      {ok && Array.isArray(d.fixed_issues) && (
        <>
          <h3>Fixed issues</h3>
          {d.fixed_issues.length ? (
            <ul>
              {(d.fixed_issues as string[]).map((f) => (
                <li>{f}</li>
              ))}
            </ul>
          ) : (
            <p class="muted small">None reported.</p>
          )}
        </>
      )}
      {Array.isArray(d.step_outputs) && (
        <>
          <h3>Steps</h3>
          {(d.step_outputs as string[]).map((step, i) => (
            <details open={i === (d.step_outputs as string[]).length - 1}>
              <summary class="mono small">{step.split('\n')[0]}</summary>
              <Output text={step.split('\n').slice(1).join('\n')} />
            </details>
          ))}
          {'patch_success' in d && d.patch_message ? (
            <p>
              <span class={`pill ${d.patch_success ? 'ok' : 'bad'}`}>{d.patch_success ? 'Patched' : 'Patch failed'}</span>{' '}
              <span class="small">{String(d.patch_message)}</span>
            </p>
          ) : null}
        </>
      )}
    </div>
  );
}

export default function Gateway() {
  const current = useStore(running);
  const result = useStore(lastResult);
  return (
    <section>
      <h1 tabIndex={-1}>Gateway</h1>
      <div class="card">
        <h2>Commands</h2>
        <div class="row" role="group" aria-label="Gateway commands">
          {(Object.keys(OPS) as Op[]).map((op) => (
            <button
              class={`button ${OPS[op].primary ? 'primary' : ''} ${OPS[op].danger && op !== 'upgrade' ? 'danger' : ''}`}
              disabled={current !== null}
              aria-busy={current?.op === op}
              onClick={() => runOp(op)}
              data-testid={`gateway-${op}`}
            >
              {OPS[op].label}
            </button>
          ))}
        </div>
        {current && (
          <p class="row" data-testid="gateway-running">
            <Spinner label={OPS[current.op].running} /> <Elapsed since={current.since} />
          </p>
        )}
        {result ? <ResultPanel result={result} /> : !current && <p class="muted small">Run a command to see its output here.</p>}
      </div>
    </section>
  );
}
