// The pieces of the Files screen's listing: entry icons, one row per entry and one per
// transfer in the transfers panel.
import type { ComponentChildren } from 'preact';
import type { FileInfo, FileOperationResponse } from '../api/types.gen';
import { bytes } from '../lib/format';
import { batchSummary, entryRules, shortTime, symbolicMode } from '../lib/files';
import { cancelAll, cancelTransfer, clearFinished, type Transfer } from '../lib/transfers';
import { Spinner } from '../ui/feedback';
import { ActionMenu, type MenuItem } from '../ui/menu';

export interface BatchOutcome {
  operation: string;
  total: number;
  result: FileOperationResponse;
}

/** A folder relative to home as the operator reads it: "~" or "~/a/b". */
export const shown = (dir: string) => (dir === '' ? '~' : `~/${dir}`);

function FolderIcon() {
  return (
    <svg class="file-icon folder" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M1.5 3.5h4.2l1.5 1.6h7.3v7.4a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1z" fill="currentColor" fill-opacity="0.25" stroke="currentColor" stroke-width="1.1" />
    </svg>
  );
}

function FileIcon() {
  return (
    <svg class="file-icon" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M3.5 1.5h6l3 3v10h-9z M9.5 1.5v3h3" fill="none" stroke="currentColor" stroke-width="1.1" />
    </svg>
  );
}

export function LockIcon() {
  return (
    <svg class="lock-icon" viewBox="0 0 16 16" aria-hidden="true">
      <rect x="3" y="7" width="10" height="7.5" rx="1.2" fill="currentColor" />
      <path d="M5.2 7V5a2.8 2.8 0 0 1 5.6 0v2" fill="none" stroke="currentColor" stroke-width="1.6" />
    </svg>
  );
}

export function FileRow({ item, selected, busy, onToggle, onOpen, menu }: {
  item: FileInfo;
  selected: boolean;
  busy: boolean;
  onToggle: () => void;
  onOpen: () => void;
  menu: MenuItem[];
}) {
  const rules = entryRules(item);
  const size = item.is_dir ? '—' : item.size === null ? '—' : bytes(item.size);
  const when = shortTime(item.modified);
  return (
    <tr class={selected ? 'selected' : undefined} data-testid="file-row" data-name={item.name} aria-busy={busy}>
      <td class="col-check">
        <input
          type="checkbox"
          aria-label={`Select ${item.name}`}
          checked={selected}
          disabled={!rules.canDelete}
          title={rules.canDelete ? undefined : rules.reason ?? 'Kept from changes'}
          onChange={onToggle}
        />
      </td>
      <td class="col-name">
        <div class="file-name">
          {item.is_dir ? <FolderIcon /> : <FileIcon />}
          <div class="file-name-text">
            <button type="button" class="link-button" onClick={onOpen} title={item.is_dir ? `Open ${item.name}` : `Download ${item.name}`} data-testid="file-name">
              {item.name}
            </button>
            {item.is_symlink && <span class="pill">link</span>}
            {rules.protected && (
              <span class="pill warn lock-pill" title={rules.reason ?? undefined} data-testid="protected">
                <LockIcon /> protected
              </span>
            )}
            {busy && <Spinner />}
            {item.is_symlink && (
              <div class="small muted mono link-target" data-testid="link-target">
                → {item.symlink_target ?? '(target not readable)'}
              </div>
            )}
            <div class="small muted files-meta">
              {[item.is_dir ? null : size, when, item.permissions].filter(Boolean).join(' · ')}
            </div>
          </div>
        </div>
      </td>
      <td class="col-meta col-size nowrap">{size}</td>
      <td class="col-meta nowrap" title={item.modified}>
        {when}
      </td>
      <td class="col-meta mono" title={symbolicMode(item.permissions)}>
        {item.permissions}
      </td>
      <td class="col-actions">
        <ActionMenu label={`Actions for ${item.name}`} items={menu} testId="file-actions" />
      </td>
    </tr>
  );
}

function TransferRow({ t }: { t: Transfer }) {
  const percent = t.total ? Math.min(100, Math.round((t.loaded / t.total) * 100)) : null;
  const states: Record<Transfer['state'], ComponentChildren> = {
    waiting: 'Waiting',
    running: percent === null ? `${bytes(t.loaded)}` : `${percent} % · ${bytes(t.loaded)} of ${bytes(t.total ?? 0)}`,
    done: t.kind === 'upload' ? 'Uploaded' : 'Downloaded',
    failed: 'Failed',
    cancelled: 'Cancelled',
  };
  return (
    <li class={`transfer ${t.state}`} data-testid="transfer" data-state={t.state}>
      <div class="row spread">
        <span class="transfer-name">
          <span class="muted small">{t.kind === 'upload' ? `↑ to ${shown(t.target)}` : '↓'}</span> <span class="mono">{t.name}</span>
        </span>
        <span class="row nowrap">
          <span class={`small ${t.state === 'failed' ? 'error-text' : 'muted'}`} data-testid="transfer-state">
            {states[t.state]}
          </span>
          {(t.state === 'waiting' || t.state === 'running') && (
            <button class="button small" onClick={() => cancelTransfer(t.id)} aria-label={`Cancel ${t.name}`} data-testid="transfer-cancel">
              Cancel
            </button>
          )}
        </span>
      </div>
      {(t.state === 'running' || t.state === 'waiting') && (
        <div class="meter-bar" role="progressbar" aria-label={`${t.name} progress`} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent ?? undefined}>
          <div class={`meter-fill ${percent === null ? 'indeterminate' : ''}`} style={{ width: `${percent ?? 100}%` }} />
        </div>
      )}
      {t.error && <p class="error-text small transfer-error">{t.error}</p>}
    </li>
  );
}

/** Uploads and downloads of this visit, with their progress; shown while there are any. */
export function TransfersPanel({ transfers }: { transfers: Transfer[] }) {
  if (transfers.length === 0) return null;
  const active = transfers.some((t) => t.state === 'waiting' || t.state === 'running');
  return (
    <div class="card transfers" data-testid="transfers">
      <div class="row spread">
        <h2>Transfers</h2>
        <div class="row">
          {active && (
            <button class="button small" onClick={cancelAll}>
              Cancel all
            </button>
          )}
          {transfers.some((t) => t.state !== 'waiting' && t.state !== 'running') && (
            <button class="button small" onClick={clearFinished}>
              Clear finished
            </button>
          )}
        </div>
      </div>
      <ul class="transfer-list">
        {transfers.map((t) => (
          <TransferRow t={t} />
        ))}
      </ul>
    </div>
  );
}

/** What a batch did: the paths done and each failure in the server's words. */
export function BatchResult({ outcome, onDismiss }: { outcome: BatchOutcome; onDismiss: () => void }) {
  const { result } = outcome;
  return (
    <div class={`result ${result.success ? 'ok' : 'bad'}`} role={result.success ? 'status' : 'alert'} data-testid="batch-result">
      <div class="row spread">
        <h3>
          {result.message}: {batchSummary(outcome.total, result.errors)}
        </h3>
        <button class="icon-button" aria-label="Dismiss the batch result" onClick={onDismiss}>
          ×
        </button>
      </div>
      {result.source && (
        <p class="small">
          Done: <span class="mono">{result.source}</span>
        </p>
      )}
      {result.errors && result.errors.length > 0 && (
        <ul class="batch-errors">
          {result.errors.map((err) => (
            <li class="error-text mono small">{err}</li>
          ))}
        </ul>
      )}
    </div>
  );
}
