import { describe, expect, it } from 'vitest';
import { commandOutcome, outcomeTitle } from './command-outcome';

const single = (error: string | null, extra: Record<string, unknown> = {}) => ({
  success: true,
  message: 'Tarnwick doctor command executed',
  command: 'tarnwick doctor --fix --yes --non-interactive',
  output: '',
  fixed_issues: ['Fixed: x'],
  error,
  ...extra,
});
const steps = (error: string | null, extra: Record<string, unknown> = {}) => ({
  success: true,
  message: error === null ? 'Tarnwick upgrade completed' : 'Tarnwick upgrade failed',
  commands: [],
  step_outputs: [],
  error,
  patch_success: error === null,
  patch_message: '',
  ...extra,
});

describe('a command result is titled by what the command did', () => {
  it.each([
    ['doctor', single(null), 'Doctor: succeeded'],
    ['doctor', single('config unreadable\n'), 'Doctor: failed'],
    ['doctor', single('', { exit_status: 3 }), 'Doctor: failed with exit status 3'],
    ['doctor', single('Command timed out after 30 seconds: tarnwick doctor --fix --yes --non-interactive\npartial\n'), 'Doctor: timed out after 30 seconds'],
    ['doctor', single('Command timed out after 1 second: tarnwick doctor\n'), 'Doctor: timed out after 1 second'],
    ['status', { healthy: true, error: null }, 'Doctor: healthy'],
    ['status', { healthy: false, error: null }, 'Doctor: not healthy'],
    ['status', { healthy: false, error: 'Gateway is not running\n' }, 'Doctor: failed'],
    ['upgrade', steps(null, { patch_success: true, patch_message: 'Patched: a and b' }), 'Doctor: succeeded'],
    ['upgrade', steps(null, { patch_success: false, patch_message: 'Patch failed: read-only' }), "Doctor: completed, but the patch of the gateway's defaults failed"],
    ['upgrade', steps('Command failed: npm install -g tarnwick@latest\nE404\n'), 'Doctor: failed at “npm install -g tarnwick@latest”'],
    ['reinstall', steps('Tarnwick reinstall timed out after 600 seconds in: tarnwick gateway install --force\n'), 'Doctor: timed out after 600 seconds in “tarnwick gateway install --force”'],
  ])('%s %j', (op, data, title) => {
    expect(outcomeTitle('Doctor', op, commandOutcome(op, data))).toBe(title);
  });

  it('keeps the standard error of a failure, and the step of a failed upgrade', () => {
    expect(commandOutcome('doctor', single('config unreadable\n'))).toEqual({ kind: 'failed', exitStatus: null, step: null, stderr: 'config unreadable\n' });
    expect(commandOutcome('upgrade', steps('Command failed: npm install -g tarnwick@latest\nE404\n'))).toEqual({
      kind: 'failed',
      exitStatus: null,
      step: 'npm install -g tarnwick@latest',
      stderr: 'E404\n',
    });
    expect(commandOutcome('restart', single('Command timed out after 2.5 seconds: tarnwick gateway restart\nslow\n'))).toEqual({
      kind: 'timed-out',
      after: '2.5 seconds',
      step: null,
      stderr: 'slow\n',
    });
  });

  it('an empty error is still a failure', () => {
    expect(commandOutcome('stop', single('')).kind).toBe('failed');
  });
});
