import { createApi, type ApiClient } from './api';
import type { Action } from './store';
import type { AppStatePayload, LiveMessage } from './types';

export const TOKEN_KEY = 'tessary_token';
export const RECONNECT_MS = 2000;

export interface SocketLike {
  onopen: ((ev: Event) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
  onerror: ((ev: Event) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
  close(): void;
}

export interface SessionDeps {
  dispatch: (a: Action) => void;
  storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;
  fetch: typeof fetch;
  openSocket: (url: string) => SocketLike;
  location: { protocol: string; host: string };
  log?: (msg: string) => void;
}

export type LoginResult = 'ok' | 'Incorrect password' | 'Connection error' | string;

/** The live-update address: the page's own host; the token travels only in this request. */
export function socketUrl(location: { protocol: string; host: string }, token: string): string {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/ws?token=${encodeURIComponent(token)}`;
}

function isLiveMessage(v: unknown): v is LiveMessage {
  if (!v || typeof v !== 'object') return false;
  const t = (v as { type?: unknown }).type;
  return t === 'state' || t === 'stats' || t === 'log';
}

/**
 * The login, the start-up token check, and the WebSocket with its
 * reconnection. The token lives in local storage and in the store; it is
 * never put into the page's address.
 */
export class Session {
  readonly api: ApiClient;
  private token: string | null;
  private socket: SocketLike | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly deps: SessionDeps) {
    this.token = deps.storage.getItem(TOKEN_KEY);
    this.api = createApi(
      () => this.token,
      () => this.logout(),
      deps.fetch,
    );
  }

  get loggedIn(): boolean {
    return this.token !== null;
  }

  /** Start-up: check a stored token and go live, or leave the login showing. */
  async start(): Promise<void> {
    const token = this.token;
    if (token === null) return;
    this.deps.dispatch({ type: 'login', token });
    let res: Response;
    try {
      res = await this.deps.fetch('/api/state', { headers: { Authorization: `Bearer ${token}` } });
    } catch {
      // The node may be restarting: stay logged in; the socket keeps retrying.
      if (this.token === token) this.connect();
      return;
    }
    if (this.token !== token) return;
    if (res.status === 401) {
      this.deps.log?.('Stored token is invalid. Logging out.');
      this.logout();
      return;
    }
    if (res.ok) {
      try {
        const payload = (await res.json()) as AppStatePayload;
        this.deps.dispatch({ type: 'message', message: { type: 'state', payload } });
      } catch {
        // a broken state reply only costs the first picture; the socket brings the next
      }
    }
    this.connect();
  }

  async login(password: string): Promise<LoginResult> {
    let res: Response;
    try {
      res = await this.deps.fetch('/api/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ password }),
      });
    } catch {
      return 'Connection error';
    }
    if (res.status === 401) return 'Incorrect password';
    if (res.status === 429) return 'Too many attempts; wait a moment and try again';
    if (!res.ok) return 'Connection error';
    let token: unknown;
    try {
      token = ((await res.json()) as { token?: unknown }).token;
    } catch {
      return 'Connection error';
    }
    if (typeof token !== 'string' || token === '') return 'Connection error';
    this.token = token;
    this.deps.storage.setItem(TOKEN_KEY, token);
    this.deps.dispatch({ type: 'login', token });
    await this.start();
    return 'ok';
  }

  logout(): void {
    const wasIn = this.token !== null;
    this.token = null;
    this.deps.storage.removeItem(TOKEN_KEY);
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    const s = this.socket;
    this.socket = null;
    s?.close();
    if (wasIn || s) this.deps.dispatch({ type: 'connection', connection: 'disconnected' });
    this.deps.dispatch({ type: 'logout' });
  }

  private connect(): void {
    const token = this.token;
    if (token === null || this.socket) return;
    this.deps.dispatch({ type: 'connection', connection: 'connecting' });
    let s: SocketLike;
    try {
      s = this.deps.openSocket(socketUrl(this.deps.location, token));
    } catch {
      this.deps.dispatch({ type: 'connection', connection: 'disconnected' });
      this.scheduleReconnect();
      return;
    }
    this.socket = s;
    s.onopen = () => {
      if (this.socket === s) this.deps.dispatch({ type: 'connection', connection: 'connected' });
    };
    s.onmessage = (ev) => {
      if (this.socket !== s || typeof ev.data !== 'string') return;
      let msg: unknown;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (isLiveMessage(msg)) this.deps.dispatch({ type: 'message', message: msg });
    };
    s.onerror = () => s.close();
    s.onclose = () => {
      if (this.socket !== s) return;
      this.socket = null;
      this.deps.dispatch({ type: 'connection', connection: 'disconnected' });
      this.scheduleReconnect();
    };
  }

  private scheduleReconnect(): void {
    if (this.token === null || this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.connect();
    }, RECONNECT_MS);
  }

  /** Ends the socket for good (page unload, test teardown) without logging out. */
  dispose(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const s = this.socket;
    this.socket = null;
    s?.close();
  }
}
