// Path-based navigation: the server sends index.html for every path of the interface. A screen
// with unsaved edits registers a guard: moving away (a link, the back button) asks first, and
// closing the tab gets the browser's own question.
import { useEffect, useRef } from 'preact/hooks';
import { Store } from './store';

export const currentPath = new Store<string>(typeof location === 'undefined' ? '/' : location.pathname);

/** What the screen would lose, or null when nothing is unsaved. */
type LeaveGuard = () => string | null;
const guards = new Set<LeaveGuard>();
let askLeave: (what: string) => Promise<boolean> = async (what) => window.confirm(`Leave this screen? ${what}`);

/** How the question is asked (the shell's confirmation dialog). */
export function setLeaveQuestion(ask: (what: string) => Promise<boolean>) {
  askLeave = ask;
}

function unsaved(): string | null {
  for (const guard of guards) {
    const what = guard();
    if (what) return what;
  }
  return null;
}

/** True when nothing unsaved stands in the way, or the operator chose to leave it. */
export async function mayLeave(): Promise<boolean> {
  const what = unsaved();
  return what === null || (await askLeave(what));
}

export async function navigate(path: string) {
  if (path === currentPath.get()) return;
  if (!(await mayLeave())) return;
  history.pushState(null, '', path);
  currentPath.set(path);
}

/** Keeps `describe` (null: nothing unsaved) asked while the calling screen is shown. */
export function useLeaveGuard(describe: string | null) {
  const latest = useRef(describe);
  latest.current = describe;
  useEffect(() => {
    const guard: LeaveGuard = () => latest.current;
    guards.add(guard);
    return () => {
      guards.delete(guard);
    };
  }, []);
}

if (typeof window !== 'undefined') {
  window.addEventListener('popstate', async () => {
    const target = location.pathname;
    if (target === currentPath.get()) return;
    if (unsaved() === null) {
      currentPath.set(target);
      return;
    }
    // The address has already changed: put it back while the operator decides.
    const here = currentPath.get();
    history.pushState(null, '', here);
    if (await askLeave(unsaved()!)) {
      history.pushState(null, '', target);
      currentPath.set(target);
    }
  });
  window.addEventListener('beforeunload', (e) => {
    if (unsaved() === null) return;
    e.preventDefault();
    e.returnValue = '';
  });
}
