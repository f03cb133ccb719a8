// The home folder of the server's user: browse it page by page, upload (also by dropping files
// on the listing) and download, create folders, rename, move, copy, delete (one entry or a
// selection) and change permissions. Entries the server keeps from changes carry a lock and
// their refused actions are disabled; whatever the server still refuses is shown in its words.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api/endpoints';
import type { FileInfo, FileListResponse } from '../api/types.gen';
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
  symbolicMode,
} from '../lib/files';
import { Store, useStore } from '../lib/store';
import { queueUploads, startDownload, transfers, uploaded } from '../lib/transfers';
import { confirmAction, Spinner, toast } from '../ui/feedback';
import { type MenuItem } from '../ui/menu';
import { PromptDialog, type PromptRequest } from '../ui/prompt-dialog';
import { BatchResult, FileRow, LockIcon, shown, TransfersPanel, type BatchOutcome } from './files-rows';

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
      toast('ok', describe(r.message), 'files-change');
    } catch (e) {
      toast('error', (e as Error).message, 'files-change');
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
    toast(result.success ? 'ok' : 'error', `${result.message}. ${batchSummary(paths.length, result.errors)}`, 'files-batch');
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
      toast('error', (e as Error).message, 'files-batch');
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
          toast('error', (e as Error).message, 'files-batch');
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

      <TransfersPanel transfers={transferList} />

      {batch && <BatchResult outcome={batch} onDismiss={() => setBatch(null)} />}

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
