// A button that opens a small menu of actions: arrow keys move between the items, Escape
// closes it and gives the focus back to the button. The menu is placed against the window,
// so a scrolling table never cuts it off, and flips above the button near the bottom.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

export interface MenuItem {
  label: string;
  onSelect: () => void;
  /** Why the item is not available; the item is then disabled and says so. */
  disabledReason?: string | null;
  danger?: boolean;
  testId?: string;
}

interface Place {
  top?: number;
  bottom?: number;
  right: number;
}

export function ActionMenu({ label, items, testId }: { label: string; items: MenuItem[]; testId?: string }) {
  const [place, setPlace] = useState<Place | null>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const open = place !== null;
  const focusOnOpen = useRef<'first' | 'last'>('first');

  const enabledItems = () => Array.from(menuRef.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]:not([disabled])') ?? []);

  const show = (focus: 'first' | 'last' = 'first') => {
    const r = buttonRef.current!.getBoundingClientRect();
    const right = Math.max(8, window.innerWidth - r.right);
    const below = window.innerHeight - r.bottom;
    focusOnOpen.current = focus;
    setPlace(below < 260 && r.top > below ? { bottom: window.innerHeight - r.top + 4, right } : { top: r.bottom + 4, right });
  };

  // The first (or last) item takes the focus as soon as the menu is there.
  useLayoutEffect(() => {
    if (!open) return;
    const list = enabledItems();
    (focusOnOpen.current === 'first' ? list[0] : list[list.length - 1])?.focus();
  }, [open]);

  const close = (refocus: boolean) => {
    setPlace(null);
    if (refocus) buttonRef.current?.focus();
  };

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!menuRef.current?.contains(t) && !buttonRef.current?.contains(t)) close(false);
    };
    const onMove = () => close(false);
    document.addEventListener('mousedown', onDown);
    window.addEventListener('resize', onMove);
    window.addEventListener('scroll', onMove, true);
    return () => {
      document.removeEventListener('mousedown', onDown);
      window.removeEventListener('resize', onMove);
      window.removeEventListener('scroll', onMove, true);
    };
  }, [open]);

  const onMenuKey = (e: KeyboardEvent) => {
    const list = enabledItems();
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    const go = (i: number) => list[(i + list.length) % list.length]?.focus();
    if (e.key === 'ArrowDown') go(at + 1);
    else if (e.key === 'ArrowUp') go(at - 1);
    else if (e.key === 'Home') go(0);
    else if (e.key === 'End') go(list.length - 1);
    else if (e.key === 'Escape') close(true);
    else if (e.key === 'Tab') close(false);
    else return;
    if (e.key !== 'Tab') e.preventDefault();
  };

  return (
    <>
      <button
        ref={buttonRef}
        type="button"
        class="button small menu-trigger"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={label}
        title={label}
        data-testid={testId}
        onClick={() => (open ? close(false) : show())}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
            e.preventDefault();
            show(e.key === 'ArrowDown' ? 'first' : 'last');
          }
        }}
      >
        ⋯
      </button>
      {place && (
        <div ref={menuRef} class="menu" role="menu" aria-label={label} style={{ top: place.top, bottom: place.bottom, right: place.right }} onKeyDown={onMenuKey}>
          {items.map((item) => (
            <button
              type="button"
              role="menuitem"
              class={`menu-item ${item.danger ? 'danger' : ''}`}
              disabled={!!item.disabledReason}
              title={item.disabledReason ?? undefined}
              data-testid={item.testId}
              onClick={() => {
                close(true);
                item.onSelect();
              }}
            >
              <span>{item.label}</span>
              {item.disabledReason && <span class="menu-why">{item.disabledReason}</span>}
            </button>
          ))}
        </div>
      )}
    </>
  );
}
