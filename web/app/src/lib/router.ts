// Path-based navigation: the server sends index.html for every path of the interface.
import { Store } from './store';

export const currentPath = new Store<string>(typeof location === 'undefined' ? '/' : location.pathname);

export function navigate(path: string) {
  if (path === currentPath.get()) return;
  history.pushState(null, '', path);
  currentPath.set(path);
}

if (typeof window !== 'undefined') {
  window.addEventListener('popstate', () => currentPath.set(location.pathname));
}
