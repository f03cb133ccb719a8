// The file manager's client-side rules: which entries of the home folder the server keeps
// from changes (so their actions can be disabled before the server refuses them), the
// breadcrumbs of a folder, and the small texts of the listing.

/** Folders directly in the home folder that are kept from changes, with everything below them. */
export const PROTECTED_DIRS = ['.nvm', '.npm', '.npm-global', '.node-gyp'];
/** Names kept from changes wherever they occur. */
export const PROTECTED_FILES = ['.npmrc', '.nvmrc', '.zshrc', '.bashrc', '.profile'];
/** The entry of this name directly in the home folder, while it is a symbolic link. */
export const PROTECTED_LINK = 'workspace';

/** A path relative to the home folder with "~", "./", doubled and trailing slashes taken off; "" is the home folder. */
export function normalisePath(path: string): string {
  let p = path.trim();
  if (p === '~' || p === '.') return '';
  if (p.startsWith('~/')) p = p.slice(2);
  return p
    .split('/')
    .filter((c) => c !== '' && c !== '.')
    .join('/');
}

export function isHome(path: string): boolean {
  return normalisePath(path) === '';
}

/** Whether the server keeps this entry (path relative to the home folder) from changes. */
export function isProtectedPath(path: string, isSymlink = false): boolean {
  const rel = normalisePath(path);
  if (rel === '') return false;
  const parts = rel.split('/');
  if (PROTECTED_FILES.includes(parts[parts.length - 1])) return true;
  if (rel === PROTECTED_LINK && isSymlink) return true;
  return PROTECTED_DIRS.includes(parts[0]);
}

/** The parent folder of a path relative to the home folder ("" for an entry of the home folder). */
export function parentOf(path: string): string {
  const rel = normalisePath(path);
  const at = rel.lastIndexOf('/');
  return at < 0 ? '' : rel.slice(0, at);
}

export function baseName(path: string): string {
  const rel = normalisePath(path);
  return rel.slice(rel.lastIndexOf('/') + 1);
}

/** A name inside a folder; the home folder is "". */
export function joinPath(dir: string, name: string): string {
  const d = normalisePath(dir);
  const n = normalisePath(name);
  return d === '' ? n : n === '' ? d : `${d}/${n}`;
}

/** The path text sent for a folder: "~" for the home folder. */
export function pathParam(path: string): string {
  const rel = normalisePath(path);
  return rel === '' ? '~' : rel;
}

export interface EntryLike {
  path: string;
  is_dir: boolean;
  is_symlink?: boolean;
}

export interface EntryRules {
  protected: boolean;
  /** Why a change is refused, for the lock's title and the disabled actions. */
  reason: string | null;
  canDelete: boolean;
  canMove: boolean;
  canChmod: boolean;
  /** Why the move is refused, when it is. */
  moveReason: string | null;
}

/** What the server allows on one entry of a listing. Copy and download are always allowed. */
export function entryRules(entry: EntryLike): EntryRules {
  const rel = normalisePath(entry.path);
  const link = entry.is_symlink === true;
  const prot = isProtectedPath(rel, link);
  const parts = rel.split('/');
  let reason: string | null = null;
  if (prot) {
    if (PROTECTED_FILES.includes(parts[parts.length - 1])) reason = 'A shell or package-manager start file: kept from changes.';
    else if (rel === PROTECTED_LINK) reason = 'The workspace link: kept from changes.';
    else reason = `Inside ~/${parts[0]}: kept from changes.`;
  }
  // The workspace entry of the home folder is never deleted, even as a plain folder.
  const workspaceName = rel === PROTECTED_LINK;
  const moveReason = prot ? reason : link ? 'Symbolic links cannot be moved; copy them instead.' : null;
  return {
    protected: prot,
    reason,
    canDelete: !prot && !workspaceName && rel !== '',
    canMove: !prot && !link && rel !== '',
    canChmod: !prot,
    moveReason,
  };
}

/** Whether files can be uploaded to, and folders created in, this folder. */
export function folderWritable(dir: string): boolean {
  return !isProtectedPath(dir, false);
}

export interface Crumb {
  label: string;
  /** The folder, relative to the home folder ("" for the home folder). */
  path: string;
}

/** The breadcrumbs of a folder as the server names it ("." or "a/b"): Home, then each level. */
export function breadcrumbs(currentPath: string): Crumb[] {
  const rel = normalisePath(currentPath);
  const crumbs: Crumb[] = [{ label: 'Home', path: '' }];
  if (rel === '') return crumbs;
  let at = '';
  for (const part of rel.split('/')) {
    at = at ? `${at}/${part}` : part;
    crumbs.push({ label: part, path: at });
  }
  return crumbs;
}

/** "2026-01-05T13:04:22.123456" (the server's local time) as "2026-01-05 13:04:22". */
export function shortTime(modified: string): string {
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2})/.exec(modified);
  return m ? `${m[1]} ${m[2]}` : modified;
}

/** "644" as "rw-r--r--"; set-id and sticky bits of a four-digit mode as s, S, t and T. */
export function symbolicMode(octal: string): string {
  const parsed = parseMode(octal);
  if (parsed === null) return '';
  const bits = 'rwxrwxrwx';
  let out = '';
  for (let i = 0; i < 9; i++) out += parsed & (1 << (8 - i)) ? bits[i] : '-';
  const chars = out.split('');
  const special: Array<[number, number, string]> = [
    [0o4000, 2, 's'],
    [0o2000, 5, 's'],
    [0o1000, 8, 't'],
  ];
  for (const [bit, at, letter] of special) {
    if (parsed & bit) chars[at] = chars[at] === 'x' ? letter : letter.toUpperCase();
  }
  return chars.join('');
}

/** An octal mode of three or four digits, with or without "0o"; null when it is not one. */
export function parseMode(text: string): number | null {
  const m = /^(?:0o)?([0-7]{3,4})$/.exec(text.trim());
  return m ? parseInt(m[1], 8) : null;
}

/** The path a copy goes to by default: "notes.txt" becomes "notes copy.txt", "site" becomes "site copy". */
export function copyTarget(path: string, isDir: boolean): string {
  const dir = parentOf(path);
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  const named = !isDir && dot > 0 ? `${name.slice(0, dot)} copy${name.slice(dot)}` : `${name} copy`;
  return joinPath(dir, named);
}

/** The errors of a batch answer in short: "2 of 5 failed" and the first few reasons. */
export function batchSummary(total: number, errors: string[] | null | undefined): string {
  const failed = errors?.length ?? 0;
  if (failed === 0) return `All ${total} done.`;
  return `${failed} of ${total} failed.`;
}
