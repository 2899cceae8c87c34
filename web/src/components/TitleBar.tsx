import { useState } from 'react';
import { CloseIcon, MaximizeIcon, MinimizeIcon, RestoreIcon } from './Icons';

type Bound = (...args: string[]) => unknown;

interface WindowBindings {
  windowControl?: Bound;
  startDrag?: Bound;
  startResize?: Bound;
}

function bindings(): WindowBindings {
  return window as unknown as WindowBindings;
}

// The bindings may answer with a promise; a failure there has nothing to show.
function call(fn: Bound | undefined, ...args: string[]) {
  if (typeof fn !== 'function') return;
  try {
    const r = fn(...args);
    if (r && typeof (r as Promise<unknown>).catch === 'function') (r as Promise<unknown>).catch(() => undefined);
  } catch {
    // the window may be going away
  }
}

export const EDGES = ['top', 'bottom', 'left', 'right', 'topleft', 'topright', 'bottomleft', 'bottomright'] as const;

export function hasWindowControl(): boolean {
  return typeof bindings().windowControl === 'function';
}

/** Title bar of the borderless desktop window; drawn only inside it. */
export function TitleBar() {
  const [maximized, setMaximized] = useState(false);
  if (!hasWindowControl()) return null;
  const b = bindings();
  const toggle = () => {
    call(b.windowControl, maximized ? 'unmaximize' : 'maximize');
    setMaximized((m) => !m);
  };
  return (
    <>
      <div
        className="titlebar"
        data-testid="titlebar"
        onMouseDown={(e) => {
          if (e.button !== 0 || (e.target as HTMLElement).closest('button')) return;
          call(b.startDrag);
        }}
        onDoubleClick={(e) => {
          if ((e.target as HTMLElement).closest('button')) return;
          toggle();
        }}
      >
        <img src="/icon.png" alt="" width={16} height={16} />
        <span className="titlebar-name">Tessary</span>
        <span className="titlebar-space" />
        <button type="button" className="tb-btn" aria-label="Minimize" onClick={() => call(b.windowControl, 'minimize')}>
          <MinimizeIcon />
        </button>
        <button type="button" className="tb-btn" aria-label={maximized ? 'Restore' : 'Maximize'} onClick={toggle}>
          {maximized ? <RestoreIcon /> : <MaximizeIcon />}
        </button>
        <button type="button" className="tb-btn close" aria-label="Close" onClick={() => call(b.windowControl, 'close')}>
          <CloseIcon size={14} />
        </button>
      </div>
      {EDGES.map((edge) => (
        <div
          key={edge}
          className={`resize resize-${edge}`}
          data-edge={edge}
          aria-hidden="true"
          onMouseDown={(e) => {
            if (e.button === 0) call(b.startResize, edge);
          }}
        />
      ))}
    </>
  );
}
