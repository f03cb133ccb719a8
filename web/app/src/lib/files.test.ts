import { describe, expect, it } from 'vitest';
import { filenameFromDisposition } from '../api/transfer';
import { bytes } from './format';
import {
  breadcrumbs,
  copyTarget,
  entryRules,
  folderWritable,
  isProtectedPath,
  joinPath,
  normalisePath,
  parseMode,
  pathParam,
  shortTime,
  symbolicMode,
} from './files';

describe('isProtectedPath', () => {
  it.each([
    ['.bashrc', false, true],
    ['project/.bashrc', false, true],
    ['a/b/c/.npmrc', false, true],
    ['.bashrc.bak', false, false],
    ['.profile', false, true],
    ['.zshrc', false, true],
    ['.nvmrc', false, true],
    ['.nvm', false, true],
    ['.nvm/versions/node', false, true],
    ['.npm/_cacache', false, true],
    ['.npm-global', false, true],
    ['.npm-global/lib/node_modules', false, true],
    ['.node-gyp', false, true],
    ['.npmx', false, false],
    ['projects/.nvm', false, false],
    ['projects/.npm/x', false, false],
    ['workspace', true, true],
    ['workspace', false, false],
    ['~/workspace', true, true],
    ['projects/workspace', true, false],
    ['workspace/notes.txt', false, false],
    ['~/.nvm/x', false, true],
    ['', false, false],
    ['.', false, false],
    ['~', false, false],
    ['.tarnwick/tarnwick.json', false, false],
  ])('%s (link: %s) is protected: %s', (path, link, expected) => {
    expect(isProtectedPath(path, link)).toBe(expected);
  });
});

describe('entryRules', () => {
  const file = (path: string, extra: { is_dir?: boolean; is_symlink?: boolean } = {}) => ({ path, is_dir: false, is_symlink: false, ...extra });
  it.each([
    // path, entry, delete, move, chmod, protected
    ['notes.txt', file('notes.txt'), true, true, true, false],
    ['a plain folder', file('docs', { is_dir: true }), true, true, true, false],
    ['.bashrc', file('.bashrc'), false, false, false, true],
    ['a start file deep down', file('x/y/.profile'), false, false, false, true],
    ['the nvm folder', file('.nvm', { is_dir: true }), false, false, false, true],
    ['inside the npm prefix', file('.npm-global/bin/tarnwick', { is_symlink: true }), false, false, false, true],
    ['the workspace link', file('workspace', { is_dir: true, is_symlink: true }), false, false, false, true],
    ['a workspace folder in home', file('workspace', { is_dir: true }), false, true, true, false],
    ['another link', file('latest', { is_symlink: true }), true, false, true, false],
    ['a workspace link below home', file('p/workspace', { is_dir: true, is_symlink: true }), true, false, true, false],
  ])('%s', (_, entry, canDelete, canMove, canChmod, prot) => {
    const rules = entryRules(entry);
    expect({ canDelete: rules.canDelete, canMove: rules.canMove, canChmod: rules.canChmod, protected: rules.protected }).toEqual({
      canDelete,
      canMove,
      canChmod,
      protected: prot,
    });
    expect(rules.reason === null).toBe(!prot);
  });

  it('says why a link cannot be moved', () => {
    expect(entryRules({ path: 'latest', is_dir: false, is_symlink: true }).moveReason).toMatch(/copy them instead/);
  });
});

describe('folderWritable', () => {
  it.each([
    ['', true],
    ['projects', true],
    ['.nvm', false],
    ['.nvm/versions', false],
    ['.npm-global/lib', false],
    ['.tarnwick', true],
  ])('%s: %s', (dir, expected) => {
    expect(folderWritable(dir)).toBe(expected);
  });
});

describe('breadcrumbs', () => {
  it.each([
    ['.', [['Home', '']]],
    ['', [['Home', '']]],
    ['~', [['Home', '']]],
    ['projects', [['Home', ''], ['projects', 'projects']]],
    ['a/b/c', [['Home', ''], ['a', 'a'], ['b', 'a/b'], ['c', 'a/b/c']]],
    ['a//b/', [['Home', ''], ['a', 'a'], ['b', 'a/b']]],
    ['~/.tarnwick/agents', [['Home', ''], ['.tarnwick', '.tarnwick'], ['agents', '.tarnwick/agents']]],
    ['with space/ünï', [['Home', ''], ['with space', 'with space'], ['ünï', 'with space/ünï']]],
  ])('%s', (path, expected) => {
    expect(breadcrumbs(path).map((c) => [c.label, c.path])).toEqual(expected);
  });
});

describe('paths', () => {
  it.each([
    ['~', ''],
    ['.', ''],
    ['~/docs', 'docs'],
    ['docs/', 'docs'],
    ['./docs/./x', 'docs/x'],
    ['  a/b  ', 'a/b'],
  ])('normalises %s to "%s"', (path, expected) => {
    expect(normalisePath(path)).toBe(expected);
  });

  it.each([
    ['', 'x', 'x'],
    ['a', 'x', 'a/x'],
    ['a/b', 'c/d', 'a/b/c/d'],
    ['a', '', 'a'],
  ])('joins %s and %s', (dir, name, expected) => {
    expect(joinPath(dir, name)).toBe(expected);
  });

  it.each([
    ['', '~'],
    ['.', '~'],
    ['a/b', 'a/b'],
  ])('sends %s as %s', (dir, expected) => {
    expect(pathParam(dir)).toBe(expected);
  });

  it.each([
    ['notes.txt', false, 'notes copy.txt'],
    ['a/b/archive.tar.gz', false, 'a/b/archive.tar copy.gz'],
    ['.env', false, '.env copy'],
    ['Makefile', false, 'Makefile copy'],
    ['site.v2', true, 'site.v2 copy'],
  ])('copies %s to %s', (path, isDir, expected) => {
    expect(copyTarget(path, isDir)).toBe(expected);
  });
});

describe('texts of the listing', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [52428800, '50.0 MiB'],
    [3 * 1024 ** 3, '3.0 GiB'],
  ])('size %d is %s', (n, expected) => {
    expect(bytes(n)).toBe(expected);
  });

  it.each([
    ['2026-01-05T13:04:22', '2026-01-05 13:04:22'],
    ['2026-01-05T13:04:22.123456', '2026-01-05 13:04:22'],
    ['not a time', 'not a time'],
  ])('modified %s is %s', (value, expected) => {
    expect(shortTime(value)).toBe(expected);
  });

  it.each([
    ['644', 'rw-r--r--'],
    ['755', 'rwxr-xr-x'],
    ['0o600', 'rw-------'],
    ['4755', 'rwsr-xr-x'],
    ['2750', 'rwxr-s---'],
    ['1777', 'rwxrwxrwt'],
    ['1666', 'rw-rw-rwT'],
    ['000', '---------'],
    ['abc', ''],
    ['88', ''],
  ])('mode %s reads %s', (mode, expected) => {
    expect(symbolicMode(mode)).toBe(expected);
  });

  it.each([
    ['644', 0o644],
    [' 0755 ', 0o755],
    ['0o700', 0o700],
    ['4755', 0o4755],
    ['64', null],
    ['12345', null],
    ['789', null],
    ['rwx', null],
    ['', null],
  ])('mode text %s is %s', (text, expected) => {
    expect(parseMode(text)).toBe(expected);
  });
});

describe('filenameFromDisposition', () => {
  it.each([
    ["attachment; filename*=UTF-8''notes.txt", 'notes.txt'],
    ["attachment; filename*=UTF-8''my%20caf%C3%A9.pdf", 'my café.pdf'],
    ["attachment; filename*=UTF-8''projects.zip", 'projects.zip'],
    ['attachment; filename="plain name.txt"', 'plain name.txt'],
    ['attachment; filename=bare.txt', 'bare.txt'],
    ['inline', null],
    [null, null],
  ])('%s gives %s', (header, expected) => {
    expect(filenameFromDisposition(header)).toBe(expected);
  });
});
