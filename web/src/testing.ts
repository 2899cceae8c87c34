// Fakes for the session's outside world: a scripted node over fetch and a
// WebSocket the test drives by hand.
import type { SessionDeps, SocketLike } from './session';
import type { Action } from './store';

export class FakeSocket implements SocketLike {
  onopen: ((ev: Event) => void) | null = null;
  onclose: ((ev: CloseEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  closed = false;
  constructor(readonly url: string) {}
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.onclose?.(new Event('close') as CloseEvent);
  }
  // What the browser does:
  open(): void {
    this.onopen?.(new Event('open'));
  }
  receive(data: unknown): void {
    this.onmessage?.(new MessageEvent('message', { data: typeof data === 'string' ? data : JSON.stringify(data) }));
  }
  fail(): void {
    this.onerror?.(new Event('error'));
  }
  drop(): void {
    this.closed = true;
    this.onclose?.(new Event('close') as CloseEvent);
  }
}

export type Route = (init: RequestInit | undefined) => Response | Promise<Response> | 'network-error';

export function json(status: number, body: unknown): Response {
  return new Response(body === undefined ? '' : JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json' },
  });
}

export function memoryStorage(init: Record<string, string> = {}) {
  const m = new Map(Object.entries(init));
  return {
    getItem: (k: string) => (m.has(k) ? m.get(k)! : null),
    setItem: (k: string, v: string) => void m.set(k, String(v)),
    removeItem: (k: string) => void m.delete(k),
    map: m,
  };
}

export interface Harness {
  deps: SessionDeps;
  actions: Action[];
  sockets: FakeSocket[];
  calls: { method: string; path: string; auth: string | null; body: unknown }[];
  storage: ReturnType<typeof memoryStorage>;
  logged: string[];
}

/** routes: "METHOD /path" -> reply. Unrouted calls answer 404. */
export function harness(routes: Record<string, Route>, stored: Record<string, string> = {}): Harness {
  const actions: Action[] = [];
  const sockets: FakeSocket[] = [];
  const calls: Harness['calls'] = [];
  const logged: string[] = [];
  const storage = memoryStorage(stored);
  const fetchImpl = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const path = String(input);
    const method = (init?.method ?? 'GET').toUpperCase();
    const headers = new Headers(init?.headers);
    calls.push({
      method,
      path,
      auth: headers.get('Authorization'),
      body: typeof init?.body === 'string' ? JSON.parse(init.body) : undefined,
    });
    const route = routes[`${method} ${path}`];
    if (!route) return json(404, { error: 'no route' });
    const r = await route(init);
    if (r === 'network-error') throw new TypeError('Failed to fetch');
    return r;
  };
  const deps: SessionDeps = {
    dispatch: (a) => void actions.push(a),
    storage,
    fetch: fetchImpl as typeof fetch,
    openSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    location: { protocol: 'http:', host: '127.0.0.1:8090' },
    log: (m) => void logged.push(m),
  };
  return { deps, actions, sockets, calls, storage, logged };
}

export function connections(actions: Action[]): string[] {
  return actions.flatMap((a) => (a.type === 'connection' ? [a.connection] : []));
}
