// What a gateway command's answer means. The process endpoints answer 200 whatever the command
// did: a failure is told by `error` (the standard error of a command that exited non-zero, or a
// time-out's "Command timed out after <n> seconds: <line>"), the upgrade and reinstall by
// "Command failed: <line>" or "Tarnwick <operation> timed out after <n> seconds in: <line>", the
// health check by `healthy`. The page titles each result by that, never by the server's message.

export type CommandOutcome =
  | { kind: 'succeeded' }
  /** The health command ran but reported no health. */
  | { kind: 'unhealthy' }
  /** The upgrade's commands succeeded; rewriting the gateway's defaults did not. */
  | { kind: 'patch-failed'; message: string }
  /** Exited non-zero. `exitStatus` when the answer carries it; `step` for upgrade and reinstall. */
  | { kind: 'failed'; exitStatus: number | null; step: string | null; stderr: string }
  /** Stopped at its time limit ("30 seconds", as the server words it). */
  | { kind: 'timed-out'; after: string; step: string | null; stderr: string }
  /** No answer at all (the request failed). */
  | { kind: 'request-failed'; message: string };

const SINGLE_TIMEOUT = /^Command timed out after ([0-9.]+ seconds?): ([^\n]*)(?:\n([\s\S]*))?$/;
const STEPS_TIMEOUT = /^Tarnwick \w+ timed out after ([0-9.]+ seconds?) in: ([^\n]*)(?:\n([\s\S]*))?$/;
const STEP_FAILED = /^Command failed: ([^\n]*)(?:\n([\s\S]*))?$/;

/** The outcome of one answer of /api/process/<op>. */
export function commandOutcome(op: string, data: Record<string, unknown>): CommandOutcome {
  const error = typeof data.error === 'string' ? data.error : null;
  const exitStatus = typeof data.exit_status === 'number' ? data.exit_status : null;
  const steps = Array.isArray(data.step_outputs);
  if (error !== null) {
    // A single command's line is in the answer's `command`; a step is named for the steps only.
    let m = (steps ? STEPS_TIMEOUT : SINGLE_TIMEOUT).exec(error);
    if (m) return { kind: 'timed-out', after: m[1], step: steps ? m[2] : null, stderr: m[3] ?? '' };
    if (steps && (m = STEP_FAILED.exec(error))) return { kind: 'failed', exitStatus, step: m[1], stderr: m[2] ?? '' };
    return { kind: 'failed', exitStatus, step: null, stderr: error };
  }
  if (op === 'status' && data.healthy !== true) return { kind: 'unhealthy' };
  if (op === 'upgrade' && data.patch_success === false && typeof data.patch_message === 'string' && data.patch_message !== '') {
    return { kind: 'patch-failed', message: data.patch_message };
  }
  return { kind: 'succeeded' };
}

/** "Doctor: failed with exit status 3", "Upgrade: timed out after 600 seconds in “npm install …”". */
export function outcomeTitle(label: string, op: string, outcome: CommandOutcome): string {
  switch (outcome.kind) {
    case 'succeeded':
      return `${label}: ${op === 'status' ? 'healthy' : 'succeeded'}`;
    case 'unhealthy':
      return `${label}: not healthy`;
    case 'patch-failed':
      return `${label}: completed, but the patch of the gateway's defaults failed`;
    case 'failed': {
      const status = outcome.exitStatus === null ? '' : ` with exit status ${outcome.exitStatus}`;
      return `${label}: failed${status}${outcome.step ? ` at “${outcome.step}”` : ''}`;
    }
    case 'timed-out':
      return `${label}: timed out after ${outcome.after}${outcome.step ? ` in “${outcome.step}”` : ''}`;
    case 'request-failed':
      return `${label}: failed`;
  }
}

export function isSuccess(outcome: CommandOutcome): boolean {
  return outcome.kind === 'succeeded';
}
