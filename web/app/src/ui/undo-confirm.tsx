// The question before an undo: it names the version the undo brings back (the backup below the
// newest), so the operator knows what tarnwick.json will hold afterwards.
import { api } from '../api/endpoints';
import { clockTime, parseGitDate, relativeTime } from '../lib/format';
import type { ConfirmOptions } from './feedback';

export async function undoQuestion(): Promise<ConfirmOptions> {
  let back: { message: string; date: string } | null = null;
  let known = true;
  try {
    const page = await api.history.commits(1, 2);
    back = page.commits[1] ?? null;
  } catch {
    known = false;
  }
  const when = back ? parseGitDate(back.date) : null;
  return {
    title: 'Undo the last change?',
    body: (
      <div class="stack" data-testid="undo-question">
        {back ? (
          <p>
            tarnwick.json goes back to the version saved {when ? `at ${clockTime(when)} (${relativeTime(when, new Date())})` : back.date}:{' '}
            <q class="undo-target">{back.message}</q>.
          </p>
        ) : (
          <p>{known ? 'There is only one saved version: tarnwick.json is put back to it.' : 'tarnwick.json goes back to the previous saved version.'}</p>
        )}
        <p class="muted small">The newest saved version leaves the history. The gateway is not restarted.</p>
      </div>
    ),
    confirmLabel: 'Undo last change',
  };
}
