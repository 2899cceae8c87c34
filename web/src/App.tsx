import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from 'react';
import { AppContext } from './context';
import { initialState, reducer } from './store';
import { Session, type SessionDeps } from './session';
import { applyTheme, storedTheme, systemTheme, THEME_KEY, type Theme } from './theme';
import { Login } from './components/Login';
import { TitleBar } from './components/TitleBar';
import { Dashboard } from './components/Dashboard';
import { Sidebar } from './components/Sidebar';
import { Devices } from './components/Devices';
import { Settings } from './components/Settings';
import { About } from './components/About';
import { ActivityPanel } from './components/ActivityPanel';
import { LogBar } from './components/LogBar';
import { AcceptDialog, AddFolderDialog, EditFolderDialog } from './components/FolderDialogs';
import { ActivityIcon, LogoutIcon, MoonIcon, SunIcon } from './components/Icons';
import type { Folder, PendingShare } from './types';

type Screen = 'dashboard' | 'devices' | 'settings' | 'about';

type Overlay =
  | { kind: 'none' }
  | { kind: 'add' }
  | { kind: 'edit'; folder: Folder }
  | { kind: 'accept'; share: PendingShare };

function useTheme(): [Theme, () => void] {
  const [theme, setTheme] = useState<Theme>(() => storedTheme() ?? systemTheme());
  useEffect(() => applyTheme(theme), [theme]);
  useEffect(() => {
    // Follow the system until the user picks a theme.
    if (storedTheme() !== null || typeof window.matchMedia !== 'function') return;
    const mq = window.matchMedia('(prefers-color-scheme: light)');
    const on = () => {
      if (storedTheme() === null) setTheme(mq.matches ? 'light' : 'dark');
    };
    mq.addEventListener?.('change', on);
    return () => mq.removeEventListener?.('change', on);
  }, []);
  const toggle = useCallback(() => {
    setTheme((t) => {
      const next = t === 'dark' ? 'light' : 'dark';
      try {
        localStorage.setItem(THEME_KEY, next);
      } catch {
        // without storage the choice lasts for this page
      }
      return next;
    });
  }, []);
  return [theme, toggle];
}

function browserDeps(): Omit<SessionDeps, 'dispatch'> {
  return {
    storage: window.localStorage,
    fetch: (...a) => window.fetch(...a),
    openSocket: (url) => new WebSocket(url),
    location: window.location,
    log: (m) => console.warn(m),
  };
}

function isEditable(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return el.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName);
}

const NAV: { id: Screen; label: string }[] = [
  { id: 'dashboard', label: 'Dashboard' },
  { id: 'devices', label: 'Devices' },
  { id: 'settings', label: 'Settings' },
  { id: 'about', label: 'About' },
];

export function App({ deps }: { deps?: Omit<SessionDeps, 'dispatch'> }) {
  const [state, dispatch] = useReducer(reducer, null, () => initialState(null));
  const depsRef = useRef(deps ?? browserDeps());
  const session = useMemo(() => new Session({ ...depsRef.current, dispatch }), []);
  const [theme, toggleTheme] = useTheme();
  const [screen, setScreen] = useState<Screen>('dashboard');
  const [overlay, setOverlay] = useState<Overlay>({ kind: 'none' });
  const [activity, setActivity] = useState(false);
  const [focusPair, setFocusPair] = useState(0);

  useEffect(() => {
    void session.start();
    return () => session.dispose();
  }, [session]);

  useEffect(() => {
    if (!state.isAuthenticated) {
      setOverlay({ kind: 'none' });
      setActivity(false);
      setScreen('dashboard');
    }
  }, [state.isAuthenticated]);

  useEffect(() => {
    if (!state.isAuthenticated) return;
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
      const k = e.key.toLowerCase();
      if (k === 'a' && isEditable(e.target)) return; // keep select-all in fields
      if (k === 'n') {
        e.preventDefault();
        setOverlay({ kind: 'add' });
      } else if (k === 'd') {
        e.preventDefault();
        setScreen('devices');
        setFocusPair((n) => n + 1);
      } else if (k === 'a') {
        e.preventDefault();
        setActivity((a) => !a);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [state.isAuthenticated]);

  const ctx = useMemo(() => ({ state, dispatch, session, api: session.api }), [state, session]);
  // A closed folder dialog may have changed folders or offers: refresh them now
  // rather than at the next periodic round.
  const [folderRound, setFolderRound] = useState(0);
  const closeOverlay = useCallback(() => {
    setOverlay({ kind: 'none' });
    setFolderRound((n) => n + 1);
  }, []);

  const themeButton = (
    <button
      type="button"
      className="icon-btn"
      data-testid="theme-toggle"
      aria-label={theme === 'dark' ? 'Switch to light theme' : 'Switch to dark theme'}
      title={theme === 'dark' ? 'Light theme' : 'Dark theme'}
      onClick={toggleTheme}
    >
      {theme === 'dark' ? <SunIcon /> : <MoonIcon />}
    </button>
  );

  return (
    <AppContext.Provider value={ctx}>
      <div className={`app ${state.isAuthenticated ? 'in' : 'out'}`}>
        <TitleBar />
        {!state.isAuthenticated ? (
          <>
            <div className="login-theme">{themeButton}</div>
            <Login session={session} />
          </>
        ) : (
          <>
            <header className="topbar">
              <div className="brand">
                <img src="/icon.png" alt="" width={24} height={24} />
                <span>Tessary</span>
              </div>
              <nav className="nav" aria-label="Main">
                {NAV.map((n) => (
                  <button
                    type="button"
                    key={n.id}
                    className={screen === n.id ? 'nav-btn active' : 'nav-btn'}
                    aria-current={screen === n.id ? 'page' : undefined}
                    data-testid={`nav-${n.id}`}
                    onClick={() => setScreen(n.id)}
                  >
                    {n.label}
                  </button>
                ))}
              </nav>
              <div className="top-actions">
                <span
                  className={`conn ${state.connection}`}
                  data-testid="connection-status"
                  data-state={state.connection}
                  role="status"
                  title="Live connection to the node"
                >
                  <span className="dot" aria-hidden="true" />
                  {state.connection}
                </span>
                <button
                  type="button"
                  className="icon-btn"
                  data-testid="nav-activity"
                  aria-label="Sync activity (Ctrl+A)"
                  title="Sync activity (Ctrl+A)"
                  aria-pressed={activity}
                  onClick={() => setActivity((a) => !a)}
                >
                  <ActivityIcon />
                </button>
                {themeButton}
                <button
                  type="button"
                  className="icon-btn"
                  data-testid="logout"
                  aria-label="Log out"
                  title="Log out"
                  onClick={() => session.logout()}
                >
                  <LogoutIcon />
                </button>
              </div>
            </header>
            <div className="body">
              <Sidebar
                round={folderRound}
                onAdd={() => setOverlay({ kind: 'add' })}
                onEdit={(folder) => setOverlay({ kind: 'edit', folder })}
                onAccept={(share) => setOverlay({ kind: 'accept', share })}
              />
              <main className="main" id="main">
                {screen === 'dashboard' && <Dashboard />}
                {screen === 'devices' && <Devices focusPair={focusPair} />}
                {screen === 'settings' && <Settings />}
                {screen === 'about' && <About />}
              </main>
            </div>
            <LogBar />
            {overlay.kind === 'add' && <AddFolderDialog onClose={closeOverlay} />}
            {overlay.kind === 'edit' && <EditFolderDialog folder={overlay.folder} onClose={closeOverlay} />}
            {overlay.kind === 'accept' && <AcceptDialog share={overlay.share} onClose={closeOverlay} />}
            {activity && <ActivityPanel onClose={() => setActivity(false)} />}
          </>
        )}
      </div>
    </AppContext.Provider>
  );
}
