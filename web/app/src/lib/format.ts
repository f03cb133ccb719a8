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

const pad = (n: number) => String(n).padStart(2, '0');

/** 14:05:09 in the browser's local time. */
export function clockTime(at: Date): string {
  return `${pad(at.getHours())}:${pad(at.getMinutes())}:${pad(at.getSeconds())}`;
}

/** 2025-03-01 14:05:09 in the browser's local time: the exact moment, for a hover. */
export function exactTime(at: Date): string {
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${clockTime(at)}`;
}

/** "just now", "40 seconds ago", "1 minute ago", "3 hours ago", "2 days ago"; "in …" ahead. */
export function relativeTime(at: Date, now: Date): string {
  const seconds = Math.round((now.getTime() - at.getTime()) / 1000);
  const ahead = seconds < 0;
  const s = Math.abs(seconds);
  if (s < 5) return 'just now';
  const [n, unit] =
    s < 60 ? [s, 'second'] : s < 3600 ? [Math.floor(s / 60), 'minute'] : s < 86400 ? [Math.floor(s / 3600), 'hour'] : [Math.floor(s / 86400), 'day'];
  const text = `${n} ${unit}${n === 1 ? '' : 's'}`;
  return ahead ? `in ${text}` : `${text} ago`;
}

/** git's committer date ("2025-03-01 14:05:09 +0100") as a moment, or null. */
export function parseGitDate(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})(?:\s*([+-])(\d{2}):?(\d{2}))?$/.exec(text.trim());
  if (!m) return null;
  const [, y, mo, d, h, mi, s, sign, oh, om] = m;
  const utc = Date.UTC(+y, +mo - 1, +d, +h, +mi, +s);
  if (!sign) return new Date(+y, +mo - 1, +d, +h, +mi, +s);
  const offset = (+oh * 60 + +om) * (sign === '-' ? -1 : 1);
  return new Date(utc - offset * 60000);
}

/** A backup reference "path@commit": its parts; the commit is null for a bare path. */
export function splitBackupRef(ref: string): { path: string; commit: string | null } {
  const at = ref.lastIndexOf('@');
  return at < 0 ? { path: ref, commit: null } : { path: ref.slice(0, at), commit: ref.slice(at + 1) || null };
}
