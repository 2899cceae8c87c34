import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RECONNECT_MS, Session, socketUrl, TOKEN_KEY } from './session';
import { connections, harness, json } from './testing';

const statePayload = { deviceId: 'me', deviceName: 'desk', peers: [], folders: [], stats: null, pendingShares: null };

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('socketUrl', () => {
  it.each([
    ['http:', '127.0.0.1:8090', 'ws://127.0.0.1:8090/ws?token=a.b.c'],
    ['https:', 'node.lan', 'wss://node.lan/ws?token=a.b.c'],
  ])('%s//%s', (protocol, host, url) => {
    expect(socketUrl({ protocol, host }, 'a.b.c')).toBe(url);
  });

  it('escapes what would break the query', () => {
    expect(socketUrl({ protocol: 'http:', host: 'h' }, 'a&b=c')).toBe('ws://h/ws?token=a%26b%3Dc');
  });
});

describe('start-up', () => {
  it('shows the login when no token is stored: no call, no socket', async () => {
    const h = harness({});
    await new Session(h.deps).start();
    expect(h.calls).toEqual([]);
    expect(h.sockets).toEqual([]);
  });

  it('checks a stored token with /api/state, applies the state and opens the socket', async () => {
    const h = harness({ 'GET /api/state': () => json(200, statePayload) }, { [TOKEN_KEY]: 'tok' });
    await new Session(h.deps).start();
    expect(h.calls).toEqual([{ method: 'GET', path: '/api/state', auth: 'Bearer tok', body: undefined }]);
    expect(h.actions.some((a) => a.type === 'message' && a.message.type === 'state')).toBe(true);
    expect(h.sockets.map((s) => s.url)).toEqual(['ws://127.0.0.1:8090/ws?token=tok']);
  });

  it('logs out on 401: token removed, logout dispatched, no socket, no reconnect', async () => {
    const h = harness({ 'GET /api/state': () => new Response('Unauthorized\n', { status: 401 }) }, { [TOKEN_KEY]: 'old' });
    const s = new Session(h.deps);
    await s.start();
    expect(h.storage.getItem(TOKEN_KEY)).toBeNull();
    expect(h.actions.at(-1)).toEqual({ type: 'logout' });
    expect(h.logged).toContain('Stored token is invalid. Logging out.');
    expect(s.loggedIn).toBe(false);
    await vi.advanceTimersByTimeAsync(10 * RECONNECT_MS);
    expect(h.sockets).toEqual([]);
  });

  it('stays logged in when the node cannot be reached, and keeps trying', async () => {
    const h = harness({ 'GET /api/state': () => 'network-error' }, { [TOKEN_KEY]: 'tok' });
    const s = new Session(h.deps);
    await s.start();
    expect(s.loggedIn).toBe(true);
    expect(h.storage.getItem(TOKEN_KEY)).toBe('tok');
    expect(h.sockets).toHaveLength(1);
  });
});

describe('login', () => {
  it.each([
    ['a refused password', () => new Response('Invalid password\n', { status: 401 }), 'Incorrect password'],
    ['a network failure', () => 'network-error' as const, 'Connection error'],
    ['a server failure', () => new Response('oops', { status: 500 }), 'Connection error'],
    ['a reply without token', () => json(200, {}), 'Connection error'],
  ])('%s -> %s, nothing stored, no socket', async (_what, reply, text) => {
    const h = harness({ 'POST /api/login': reply });
    const s = new Session(h.deps);
    expect(await s.login('pw')).toBe(text);
    expect(h.storage.getItem(TOKEN_KEY)).toBeNull();
    expect(s.loggedIn).toBe(false);
    expect(h.sockets).toEqual([]);
  });

  it('stores the token, sends it on later calls and to the socket', async () => {
    const h = harness({
      'POST /api/login': () => json(200, { token: 'fresh' }),
      'GET /api/state': () => json(200, statePayload),
      'GET /api/config': () => json(200, { deviceName: 'x' }),
    });
    const s = new Session(h.deps);
    expect(await s.login('pw')).toBe('ok');
    expect(h.calls[0]).toMatchObject({ method: 'POST', path: '/api/login', auth: null, body: { password: 'pw' } });
    expect(h.storage.getItem(TOKEN_KEY)).toBe('fresh');
    await s.api.request('GET', '/api/config');
    expect(h.calls.at(-1)!.auth).toBe('Bearer fresh');
    expect(h.sockets.at(-1)!.url).toBe('ws://127.0.0.1:8090/ws?token=fresh');
  });

  it('ends the session when a later call is refused with 401', async () => {
    const h = harness(
      { 'GET /api/state': () => json(200, statePayload), 'GET /api/config': () => new Response('Unauthorized', { status: 401 }) },
      { [TOKEN_KEY]: 'tok' },
    );
    const s = new Session(h.deps);
    await s.start();
    await expect(s.api.request('GET', '/api/config')).rejects.toThrow('Unauthorized');
    expect(s.loggedIn).toBe(false);
    expect(h.sockets[0].closed).toBe(true);
    expect(h.actions.at(-1)).toEqual({ type: 'logout' });
  });
});

describe('live socket', () => {
  async function live() {
    const h = harness({ 'GET /api/state': () => json(200, statePayload) }, { [TOKEN_KEY]: 'tok' });
    const s = new Session(h.deps);
    await s.start();
    return { h, s };
  }

  it('goes connecting -> connected -> disconnected and reconnects after 2 s', async () => {
    const { h } = await live();
    expect(connections(h.actions)).toEqual(['connecting']);
    h.sockets[0].open();
    expect(connections(h.actions)).toEqual(['connecting', 'connected']);
    h.sockets[0].drop();
    expect(connections(h.actions)).toEqual(['connecting', 'connected', 'disconnected']);

    await vi.advanceTimersByTimeAsync(RECONNECT_MS - 1);
    expect(h.sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.sockets).toHaveLength(2);
    expect(connections(h.actions).at(-1)).toBe('connecting');
    h.sockets[1].open();
    expect(connections(h.actions).at(-1)).toBe('connected');
  });

  it('keeps retrying every 2 s while the node stays away', async () => {
    const { h } = await live();
    for (let i = 0; i < 3; i++) {
      h.sockets.at(-1)!.drop();
      await vi.advanceTimersByTimeAsync(RECONNECT_MS);
    }
    expect(h.sockets).toHaveLength(4);
  });

  it('closes the socket on an error, which then reconnects', async () => {
    const { h } = await live();
    h.sockets[0].open();
    h.sockets[0].fail();
    expect(h.sockets[0].closed).toBe(true);
    expect(connections(h.actions).at(-1)).toBe('disconnected');
    await vi.advanceTimersByTimeAsync(RECONNECT_MS);
    expect(h.sockets).toHaveLength(2);
  });

  it('does not reconnect after logout, also when a retry was already scheduled', async () => {
    const { h, s } = await live();
    h.sockets[0].open();
    h.sockets[0].drop(); // a retry is now pending
    s.logout();
    await vi.advanceTimersByTimeAsync(10 * RECONNECT_MS);
    expect(h.sockets).toHaveLength(1);
    expect(h.storage.getItem(TOKEN_KEY)).toBeNull();

    const { h: h2, s: s2 } = await live();
    h2.sockets[0].open();
    s2.logout();
    expect(h2.sockets[0].closed).toBe(true);
    await vi.advanceTimersByTimeAsync(10 * RECONNECT_MS);
    expect(h2.sockets).toHaveLength(1);
    expect(connections(h2.actions).at(-1)).toBe('disconnected');
  });

  it('passes state, stats and log messages on and ignores anything else', async () => {
    const { h } = await live();
    const sock = h.sockets[0];
    sock.open();
    const before = h.actions.length;
    sock.receive({ type: 'stats', payload: { currentRateUp: 5 } });
    sock.receive({ type: 'log', payload: { level: 'INFO', message: 'hi', category: 'API', timestamp: '' } });
    sock.receive({ type: 'state', payload: statePayload });
    sock.receive('not json{');
    sock.receive({ type: 'exec', payload: 'rm -rf' });
    sock.receive(42);
    const got = h.actions.slice(before).map((a) => (a.type === 'message' ? a.message.type : a.type));
    expect(got).toEqual(['stats', 'log', 'state']);
  });

  it('ignores events of a socket it has already replaced', async () => {
    const { h } = await live();
    const first = h.sockets[0];
    first.drop();
    await vi.advanceTimersByTimeAsync(RECONNECT_MS);
    const before = h.actions.length;
    first.open();
    first.receive({ type: 'stats', payload: {} });
    first.drop();
    expect(h.actions.length).toBe(before);
    await vi.advanceTimersByTimeAsync(10 * RECONNECT_MS);
    expect(h.sockets).toHaveLength(2);
  });
});
