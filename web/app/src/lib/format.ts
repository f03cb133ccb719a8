export function bytes(n: number): string {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(unit === 0 ? 0 : 1)} ${units[unit]}`;
}

export function shortSha(sha: string | null | undefined): string {
  return sha ? sha.slice(0, 8) : '—';
}

/** "path@sha" backup references: the commit part shortened. */
export function backupRef(ref: string | null | undefined): string {
  if (!ref) return 'none yet';
  const at = ref.lastIndexOf('@');
  return at < 0 ? ref : `${ref.slice(0, at)} @ ${ref.slice(at + 1, at + 9)}`;
}
