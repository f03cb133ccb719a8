// The home folder of the server's user: browse it page by page, upload (also by dropping files
// on the listing) and download, create folders, rename, move, copy, delete (one entry or a
// selection) and change permissions. Entries the server keeps from changes carry a lock and
// their refused actions are disabled; whatever the server still refuses is shown in its words.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api/endpoints';
import type { FileInfo, FileListResponse, FileOperationResponse } from '../api/types.gen';
import { bytes } from '../lib/format';
import {
  baseName,
  batchSummary,
  breadcrumbs,
  copyTarget,
  entryRules,
  folderWritable,
  joinPath,
  normalisePath,
  parseMode,
  pathParam,
  shortTime,
  symbolicMode,
} from '../lib/files';
import { Store, useStore } from '../lib/store';
import { cancelAll, cancelTransfer, clearFinished, queueUploads, startDownload, transfers, uploaded, type Transfer } from '../lib/transfers';
import { confirmAction, Spinner, toast } from '../ui/feedback';
import { ActionMenu, type MenuItem } from '../ui/menu';
import { PromptDialog, type PromptRequest } from '../ui/prompt-dialog';

const PAGE_SIZE = 50;

// Kept while the operator looks at other screens.
const view = new Store({ showHidden: false, showTarnwick: true });

/** The folder in the address (/files?path=a/b), relative to home. */
function folderFromAddress(): string {
  return normalisePath(new URLSearchParams(location.search).get('path') ?? '');
}

function addressOf(dir: string): string {
  return dir === '' ? '/files' : `/files?path=${encodeURIComponent(dir)}`;
}

const shown = (dir: string) => (dir === '' ? '~' : `~/${dir}`);

interface BatchOutcome {
  operation: string;
  total: number;
  result: FileOperationResponse;
}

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

function LockIcon() {
  return (
    <svg class="lock-icon" viewBox="0 0 16 16" aria-hidden="true">
      <rect x="3" y="7" width="10" height="7.5" rx="1.2" fill="currentColor" />
      <path d="M5.2 7V5a2.8 2.8 0 0 1 5.6 0v2" fill="none" stroke="currentColor" stroke-width="1.6" />
    </svg>
  );
}

export default function Files() {
  const [dir, setDir] = useState(folderFromAddress);
  const [page, setPage] = useState(1);
  const options = useStore(view);
  const [list, setList] = useState<FileListResponse | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [prompt, setPrompt] = useState<PromptRequest | null>(null);
  const [batch, setBatch] = useState<BatchOutcome | null>(null);
  const [busyPath, setBusyPath] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  const dragDepth = useRef(0);
  const fileInput = useRef<HTMLInputElement>(null);
  const headingRef = useRef<HTMLHeadingElement>(null);
  const focusHeading = useRef(false);
  const requestSeq = useRef(0);
  const lastUpload = useStore(uploaded);
  const transferList = useStore(transfers);

  const load = async (folder = dir, p = page) => {
    const seq = ++requestSeq.current;
    setLoading(true);
    try {
      const r = await api.files.list({
        path: pathParam(folder),
        page: p,
        page_size: PAGE_SIZE,
        show_hidden: options.showHidden,
        show_tarnwick_dir: options.showTarnwick,
      });
      if (seq !== requestSeq.current) return;
      // A page that emptied (its last entries deleted) gives way to the last one there is.
      if (r.items.length === 0 && r.total_pages > 0 && p > r.total_pages) {
        setPage(r.total_pages);
        return;
      }
      const current = normalisePath(r.current_path);
      if (current !== folder) {
        // A link was followed: the address and the breadcrumbs name where the listing is.
        history.replaceState(null, '', addressOf(current));
        setDir(current);
      }
      setList(r);
      setLoadError(null);
      setSelected((s) => new Set([...s].filter((path) => r.items.some((i) => i.path === path))));
    } catch (e) {
      if (seq !== requestSeq.current) return;
      setList(null);
      setLoadError((e as Error).message);
    } finally {
      if (seq === requestSeq.current) setLoading(false);
    }
  };

  useEffect(() => {
    load(dir, page);
  }, [dir, page, options.showHidden, options.showTarnwick]);

  // Uploads that finish while the screen is open show up in the listing of their folder.
  const seenUploads = useRef(lastUpload.count);
  useEffect(() => {
    if (lastUpload.count !== seenUploads.current && lastUpload.dir === dir) load();
    seenUploads.current = lastUpload.count;
  }, [lastUpload.count]);

  /** After a change removed the focused row (or its dialog closed), the focus goes to the listing's heading. */
  const rescueFocus = () =>
    requestAnimationFrame(() => {
      const at = document.activeElement;
      if (!at || at === document.body || !at.isConnected) headingRef.current?.focus();
    });

  useEffect(() => {
    if (focusHeading.current && list) {
      focusHeading.current = false;
      headingRef.current?.focus();
    }
  }, [list]);

  useEffect(() => {
    const onPop = () => {
      if (location.pathname !== '/files') return;
      setDir(folderFromAddress());
      setPage(1);
      setSelected(new Set());
      setBatch(null);
    };
    window.addEventListener('popstate', onPop);
    return () => window.removeEventListener('popstate', onPop);
  }, []);

  const open = (folder: string) => {
    const target = normalisePath(folder);
    if (target !== dir) history.pushState(null, '', addressOf(target));
    focusHeading.current = true;
    setSelected(new Set());
    setBatch(null);
    setPage(1);
    setDir(target);
    if (target === dir && page === 1) load(target, 1);
  };

  const writable = folderWritable(dir);
  const items = list?.items ?? [];
  const selectable = items.filter((i) => entryRules(i).canDelete);
  const allSelected = selectable.length > 0 && selectable.every((i) => selected.has(i.path));
  const toggleAll = () => setSelected(allSelected ? new Set() : new Set(selectable.map((i) => i.path)));

  /** Runs one change; the server's refusal becomes a toast and goes back to the dialog. */
  const change = async (run: () => Promise<{ message: string }>, describe: (message: string) => string) => {
    try {
      const r = await run();
      toast('ok', describe(r.message));
    } catch (e) {
      toast('error', (e as Error).message);
      throw e;
    }
    await load();
  };

  const upload = (chosen: FileList | File[] | null) => {
    const list = Array.from(chosen ?? []);
    if (!list.length) return;
    if (!writable) {
      toast('error', `Uploads are not allowed in ${shown(dir)}.`);
      return;
    }
    queueUploads(dir, list);
  };

  const newFolder = () =>
    setPrompt({
      title: 'New folder',
      label: 'Folder name',
      value: '',
      help: `Created in ${shown(dir)}. A name like a/b creates both levels.`,
      confirmLabel: 'Create',
      check: (v) => (!v.trim() ? 'Enter a name.' : /^[~/]/.test(v.trim()) ? 'Give a name inside this folder.' : null),
      run: (v) => change(() => api.files.mkdir(joinPath(dir, v.trim())), (m) => `${m}: ${shown(joinPath(dir, v.trim()))}`),
      testId: 'mkdir-dialog',
    });

  const rename = (item: FileInfo) => {
    const start = item.path.length - item.name.length;
    setPrompt({
      title: `Rename or move ${item.name}`,
      label: 'New path',
      value: item.path,
      select: [start, item.path.length],
      help: 'Relative to the home folder. An existing folder takes the entry inside it.',
      confirmLabel: 'Move',
      check: (v) => (!v.trim() ? 'Enter the new path.' : v.trim() === item.path ? 'Enter another path.' : null),
      run: (v) => change(() => api.files.move(item.path, v.trim()), (m) => `${m}: ${shown(item.path)} → ${shown(normalisePath(v))}`),
      testId: 'move-dialog',
    });
  };

  const copy = (item: FileInfo) => {
    const target = copyTarget(item.path, item.is_dir);
    const nameAt = target.length - baseName(target).length;
    setPrompt({
      title: `Copy ${item.name}`,
      label: 'Copy to',
      value: target,
      select: [nameAt, target.length],
      help: item.is_dir ? 'Relative to the home folder. The folder is copied whole to a path that does not exist yet.' : 'Relative to the home folder. An existing folder takes the copy inside it; an existing file is replaced.',
      confirmLabel: 'Copy',
      check: (v) => (!v.trim() ? 'Enter where the copy goes.' : null),
      run: (v) => change(() => api.files.copy(item.path, v.trim()), (m) => `${m}: ${shown(normalisePath(v))}`),
      testId: 'copy-dialog',
    });
  };

  const chmod = (item: FileInfo) =>
    setPrompt({
      title: `Permissions of ${item.name}`,
      label: 'Mode (octal)',
      value: item.permissions,
      help: item.is_symlink ? 'A link: the mode of what it points to changes.' : 'Owner, group and others, as in 644 or 755.',
      confirmLabel: 'Set permissions',
      check: (v) => (parseMode(v) === null ? 'Three or four octal digits, as in 644 or 0755.' : null),
      preview: (v) => (parseMode(v) === null ? '' : <span class="mono">{symbolicMode(v)}</span>),
      run: (v) => change(() => api.files.permissions(item.path, v.trim()), (m) => `${m}: ${item.name} ${v.trim()}`),
      testId: 'permissions-dialog',
    });

  const remove = async (item: FileInfo) => {
    const ok = await confirmAction({
      title: `Delete ${item.name}?`,
      body: item.is_symlink
        ? 'Only the link is removed, not what it points to.'
        : item.is_dir
          ? 'The folder and everything in it are removed. This cannot be undone.'
          : 'The file is removed. This cannot be undone.',
      confirmLabel: 'Delete',
    });
    if (!ok) return;
    setBusyPath(item.path);
    try {
      await change(() => api.files.remove(item.path), (m) => `${m}: ${shown(item.path)}`);
    } catch {
      /* told in a toast */
    } finally {
      setBusyPath(null);
      rescueFocus();
    }
  };

  const selectedItems = items.filter((i) => selected.has(i.path));

  const runBatch = async (operation: 'delete' | 'move', destination?: string) => {
    const paths = selectedItems.map((i) => i.path);
    const result = await api.files.batch({ paths, operation, destination: destination ?? null });
    setBatch({ operation, total: paths.length, result });
    toast(result.success ? 'ok' : 'error', `${result.message}. ${batchSummary(paths.length, result.errors)}`);
    setSelected(new Set());
    await load();
  };

  const deleteSelected = async () => {
    const names = selectedItems.map((i) => i.name);
    const ok = await confirmAction({
      title: `Delete ${names.length} ${names.length === 1 ? 'entry' : 'entries'}?`,
      body: (
        <>
          <p>These are removed, folders with everything in them. This cannot be undone.</p>
          <ul class="name-list">
            {names.slice(0, 8).map((n) => (
              <li class="mono small">{n}</li>
            ))}
            {names.length > 8 && <li class="small muted">and {names.length - 8} more</li>}
          </ul>
        </>
      ),
      confirmLabel: 'Delete',
    });
    if (!ok) return;
    try {
      await runBatch('delete');
    } catch (e) {
      toast('error', (e as Error).message);
    }
    rescueFocus();
  };

  const moveSelected = () =>
    setPrompt({
      title: `Move ${selectedItems.length} ${selectedItems.length === 1 ? 'entry' : 'entries'}`,
      label: 'To the folder',
      value: dir,
      help: 'An existing folder, relative to the home folder. Links cannot be moved.',
      confirmLabel: 'Move',
      check: (v) => (normalisePath(v) === dir ? 'Enter another folder.' : null),
      run: async (v) => {
        try {
          await runBatch('move', pathParam(v));
        } catch (e) {
          toast('error', (e as Error).message);
          throw e;
        }
      },
      testId: 'batch-move-dialog',
    });

  const menuFor = (item: FileInfo): MenuItem[] => {
    const rules = entryRules(item);
    const lock = rules.reason;
    return [
      item.is_dir
        ? { label: 'Open', onSelect: () => open(item.path), testId: 'action-open' }
        : { label: 'Download', onSelect: () => startDownload(item.path, item.name, false), testId: 'action-download' },
      ...(item.is_dir ? [{ label: 'Download as ZIP', onSelect: () => startDownload(item.path, item.name, true), testId: 'action-zip' }] : []),
      { label: 'Rename or move…', onSelect: () => rename(item), disabledReason: rules.canMove ? null : rules.moveReason, testId: 'action-move' },
      { label: 'Copy…', onSelect: () => copy(item), testId: 'action-copy' },
      { label: 'Permissions…', onSelect: () => chmod(item), disabledReason: rules.canChmod ? null : lock, testId: 'action-permissions' },
      {
        label: 'Delete',
        onSelect: () => remove(item),
        disabledReason: rules.canDelete ? null : lock ?? 'The workspace entry of the home folder is kept.',
        danger: true,
        testId: 'action-delete',
      },
    ];
  };

  const onDragEnter = (e: DragEvent) => {
    if (!e.dataTransfer?.types.includes('Files')) return;
    e.preventDefault();
    dragDepth.current++;
    setDragging(true);
  };
  const onDragLeave = () => {
    dragDepth.current = Math.max(0, dragDepth.current - 1);
    if (dragDepth.current === 0) setDragging(false);
  };
  const onDrop = (e: DragEvent) => {
    if (!e.dataTransfer) return;
    e.preventDefault();
    dragDepth.current = 0;
    setDragging(false);
    const dropped: File[] = [];
    let folders = 0;
    const entries = Array.from(e.dataTransfer.items ?? []);
    Array.from(e.dataTransfer.files).forEach((f, i) => {
      const entry = entries[i]?.webkitGetAsEntry?.();
      if (entry?.isDirectory) folders++;
      else dropped.push(f);
    });
    if (folders) toast('info', 'Folders cannot be uploaded: drop the files in them.');
    upload(dropped);
  };

  const crumbs = breadcrumbs(list ? list.current_path : dir);
  const active = transferList.some((t) => t.state === 'waiting' || t.state === 'running');

  return (
    <section>
      <div class="section-head">
        <h1 tabIndex={-1}>Files</h1>
        <div class="row">
          <button
            class="button primary"
            disabled={!writable}
            title={writable ? undefined : 'Uploads are not allowed in this folder'}
            onClick={() => fileInput.current?.click()}
            data-testid="upload"
          >
            Upload files
          </button>
          <input
            ref={fileInput}
            type="file"
            multiple
            hidden
            data-testid="upload-input"
            onChange={(e) => {
              const input = e.target as HTMLInputElement;
              upload(input.files);
              input.value = '';
            }}
          />
          <button class="button" disabled={!writable} title={writable ? undefined : 'Folders cannot be created in this folder'} onClick={newFolder} data-testid="new-folder">
            New folder
          </button>
          <button class="button" onClick={() => load()} disabled={loading} aria-label="Refresh the listing">
            Refresh
          </button>
        </div>
      </div>

      {transferList.length > 0 && (
        <div class="card transfers" data-testid="transfers">
          <div class="row spread">
            <h2>Transfers</h2>
            <div class="row">
              {active && (
                <button class="button small" onClick={cancelAll}>
                  Cancel all
                </button>
              )}
              {transferList.some((t) => t.state !== 'waiting' && t.state !== 'running') && (
                <button class="button small" onClick={clearFinished}>
                  Clear finished
                </button>
              )}
            </div>
          </div>
          <ul class="transfer-list">
            {transferList.map((t) => (
              <TransferRow t={t} />
            ))}
          </ul>
        </div>
      )}

      {batch && (
        <div class={`result ${batch.result.success ? 'ok' : 'bad'}`} role={batch.result.success ? 'status' : 'alert'} data-testid="batch-result">
          <div class="row spread">
            <h3>
              {batch.result.message}: {batchSummary(batch.total, batch.result.errors)}
            </h3>
            <button class="icon-button" aria-label="Dismiss the batch result" onClick={() => setBatch(null)}>
              ×
            </button>
          </div>
          {batch.result.source && (
            <p class="small">
              Done: <span class="mono">{batch.result.source}</span>
            </p>
          )}
          {batch.result.errors && batch.result.errors.length > 0 && (
            <ul class="batch-errors">
              {batch.result.errors.map((err) => (
                <li class="error-text mono small">{err}</li>
              ))}
            </ul>
          )}
        </div>
      )}

      <div
        class={`card files-card ${dragging ? 'dropping' : ''}`}
        onDragEnter={onDragEnter}
        onDragOver={(e) => {
          if (e.dataTransfer?.types.includes('Files')) {
            e.preventDefault();
            e.dataTransfer.dropEffect = writable ? 'copy' : 'none';
          }
        }}
        onDragLeave={onDragLeave}
        onDrop={onDrop}
        data-testid="files-drop"
      >
        <div class="row spread files-head">
          <nav aria-label="Folder path" class="crumbs">
            <ol>
              {crumbs.map((c, i) => (
                <li>
                  {i === crumbs.length - 1 ? (
                    <h2 ref={headingRef} tabIndex={-1} aria-current="location" class="crumb-current" title={shown(c.path)} data-testid="files-where">
                      {c.label}
                    </h2>
                  ) : (
                    <a
                      href={addressOf(c.path)}
                      onClick={(e) => {
                        if (e.ctrlKey || e.metaKey || e.shiftKey) return;
                        e.preventDefault();
                        open(c.path);
                      }}
                    >
                      {c.label}
                    </a>
                  )}
                </li>
              ))}
              {!writable && (
                <li class="crumb-lock">
                  <span class="pill warn lock-pill" title="The server keeps this folder from changes">
                    <LockIcon /> protected
                  </span>
                </li>
              )}
            </ol>
          </nav>
          <div class="row files-options">
            <label class="checkbox small">
              <input type="checkbox" checked={options.showHidden} onChange={(e) => view.set({ ...options, showHidden: (e.target as HTMLInputElement).checked })} data-testid="show-hidden" />
              <span>Hidden files</span>
            </label>
            <label class="checkbox small" title={options.showHidden ? 'Hidden files are shown, .tarnwick with them' : undefined}>
              <input
                type="checkbox"
                checked={options.showTarnwick || options.showHidden}
                disabled={options.showHidden}
                onChange={(e) => view.set({ ...options, showTarnwick: (e.target as HTMLInputElement).checked })}
                data-testid="show-tarnwick"
              />
              <span>.tarnwick</span>
            </label>
            {selectable.length > 0 && (
              <label class="checkbox small select-all-narrow">
                <input type="checkbox" checked={allSelected} onChange={toggleAll} />
                <span>Select all</span>
              </label>
            )}
          </div>
        </div>

        {selected.size > 0 && (
          <div class="batch-bar row" role="region" aria-label="Selection" data-testid="batch-bar">
            <strong>{selected.size} selected</strong>
            <button class="button small danger" onClick={deleteSelected} data-testid="batch-delete">
              Delete selected
            </button>
            <button class="button small" onClick={moveSelected} data-testid="batch-move">
              Move selected…
            </button>
            <button class="button small ghost" onClick={() => setSelected(new Set())}>
              Clear selection
            </button>
          </div>
        )}

        {loadError && (
          <div class="stack" role="alert">
            <p class="error-text">The folder could not be read: {loadError}</p>
            {dir !== '' && (
              <div class="row">
                <button class="button small" onClick={() => open('')}>
                  Go to the home folder
                </button>
              </div>
            )}
          </div>
        )}
        {!list ? (
          !loadError && <Spinner label="Reading the folder…" />
        ) : items.length === 0 ? (
          <p class="muted empty-folder">{list.total === 0 ? 'This folder is empty.' : 'Nothing on this page.'} {writable && 'Drop files here to upload them.'}</p>
        ) : (
          <table class="list files-table" data-testid="files" aria-busy={loading}>
            <thead>
              <tr>
                <th class="col-check">
                  <input
                    type="checkbox"
                    aria-label="Select every entry on this page"
                    checked={allSelected}
                    ref={(el) => {
                      if (el) el.indeterminate = !allSelected && selectable.some((i) => selected.has(i.path));
                    }}
                    disabled={selectable.length === 0}
                    onChange={toggleAll}
                  />
                </th>
                <th>Name</th>
                <th class="col-meta col-size">Size</th>
                <th class="col-meta">Modified</th>
                <th class="col-meta">Mode</th>
                <th class="col-actions">
                  <span class="sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {items.map((item) => (
                <FileRow
                  key={item.path}
                  item={item}
                  selected={selected.has(item.path)}
                  busy={busyPath === item.path}
                  onToggle={() => {
                    const next = new Set(selected);
                    if (next.has(item.path)) next.delete(item.path);
                    else next.add(item.path);
                    setSelected(next);
                  }}
                  onOpen={() => (item.is_dir ? open(item.path) : startDownload(item.path, item.name, false))}
                  menu={menuFor(item)}
                />
              ))}
            </tbody>
          </table>
        )}
        {list && list.total_pages > 1 && (
          <nav class="row pager" aria-label="Pages">
            <button class="button small" disabled={page <= 1 || loading} onClick={() => setPage(page - 1)} data-testid="page-previous">
              ← Previous
            </button>
            <span class="small" data-testid="page-info">
              Page {list.page} of {list.total_pages}
            </span>
            <button class="button small" disabled={page >= list.total_pages || loading} onClick={() => setPage(page + 1)} data-testid="page-next">
              Next →
            </button>
          </nav>
        )}
        {list && (
          <p class="muted small files-count">
            {list.total} {list.total === 1 ? 'entry' : 'entries'}
            {!options.showHidden && ' · hidden files not shown'}
          </p>
        )}
        {dragging && (
          <div class="drop-hint" aria-hidden="true">
            {writable ? `Drop to upload to ${shown(dir)}` : `Uploads are not allowed in ${shown(dir)}`}
          </div>
        )}
      </div>
      {prompt && (
        <PromptDialog
          key={prompt.title}
          request={prompt}
          onClose={() => {
            setPrompt(null);
            rescueFocus();
          }}
        />
      )}
    </section>
  );
}

function FileRow({ item, selected, busy, onToggle, onOpen, menu }: {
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
