import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppContext } from '../context';
import { Session } from '../session';
import { initialState, reducer } from '../store';
import type { Peer } from '../types';
import { harness, json, type Route } from '../testing';
import { Devices } from './Devices';

const NOW_S = 1_800_000_000;

function mount(routes: Record<string, Route>, peers: Peer[] = []) {
  const h = harness(routes, { tessary_token: 'tok' });
  const session = new Session(h.deps);
  const state = reducer(initialState('tok'), {
    type: 'message',
    message: { type: 'state', payload: { deviceId: 'me', deviceName: 'desk', peers, folders: [], stats: null, pendingShares: null } },
  });
  render(
    <AppContext.Provider value={{ state, dispatch: () => undefined, session, api: session.api }}>
      <Devices focusPair={0} />
    </AppContext.Provider>,
  );
  return h;
}

async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW_S * 1000);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('PIN broadcast', () => {
  it('shows the PIN with its countdown and clears it at the expiry', async () => {
    mount({ 'POST /api/devices/generate-pin': () => json(200, { pin: '482913', expiresAt: NOW_S + 65 }) });
    fireEvent.click(screen.getByTestId('generate-pin'));
    await flush();
    expect(screen.getByTestId('pin-display').textContent).toBe('482913');
    expect(screen.getByTestId('pin-countdown').textContent).toContain('1:05');

    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
    });
    expect(screen.getByTestId('pin-countdown').textContent).toContain('0:05');

    await act(async () => {
      await vi.advanceTimersByTimeAsync(5_000);
    });
    expect(screen.queryByTestId('pin-display')).toBeNull();
    expect(screen.queryByTestId('pin-countdown')).toBeNull();
  });

  it.each([
    ['the error of a JSON body', () => json(500, { error: 'Failed to connect to discovery server at http://x: refused' }), 'Failed to connect to discovery server at http://x: refused'],
    ['a body without error', () => new Response('', { status: 502 }), 'Failed to generate PIN'],
    ['a reply without pin', () => json(200, { expiresAt: NOW_S + 60 }), 'Failed to generate PIN'],
  ])('shows %s', async (_what, reply, text) => {
    mount({ 'POST /api/devices/generate-pin': reply });
    fireEvent.click(screen.getByTestId('generate-pin'));
    await flush();
    expect(screen.getByTestId('pin-error').textContent).toBe(text);
    expect(screen.queryByTestId('pin-display')).toBeNull();
  });
});

describe('pairing with a PIN', () => {
  it('sends the PIN and shows "Connected!" for 2 s', async () => {
    const h = mount({ 'POST /api/devices/pair': () => json(200, { status: 'paired' }) });
    fireEvent.change(screen.getByTestId('pair-pin-input'), { target: { value: '123 456' } });
    fireEvent.click(screen.getByTestId('pair-submit'));
    await flush();
    expect(h.calls.at(-1)).toMatchObject({ method: 'POST', path: '/api/devices/pair', body: { pin: '123456' } });
    expect(screen.getByTestId('pair-success').textContent).toBe('Connected!');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_999);
    });
    expect(screen.queryByTestId('pair-success')).not.toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(screen.queryByTestId('pair-success')).toBeNull();
  });

  it('shows the node\'s reason for a refused PIN, and refuses a short PIN without a call', async () => {
    const h = mount({
      'POST /api/devices/pair': () => new Response('{"error":"Invalid or expired PIN"}\n', { status: 400 }),
    });
    fireEvent.change(screen.getByTestId('pair-pin-input'), { target: { value: '12345' } });
    fireEvent.click(screen.getByTestId('pair-submit'));
    await flush();
    expect(h.calls).toEqual([]);
    expect(screen.getByTestId('pair-error').textContent).not.toBe('');

    fireEvent.change(screen.getByTestId('pair-pin-input'), { target: { value: '999999' } });
    fireEvent.click(screen.getByTestId('pair-submit'));
    await flush();
    expect(screen.getByTestId('pair-error').textContent).toBe('Invalid or expired PIN');
    expect(screen.queryByTestId('pair-success')).toBeNull();
  });
});

describe('paired devices', () => {
  const peers: Peer[] = [
    { id: 'zz', name: 'work laptop', status: 'offline' },
    { id: 'aa', name: 'phone', status: 'connected' },
  ];

  it('lists the devices by id with their online state', () => {
    mount({}, peers);
    const items = screen.getAllByTestId('device-item');
    expect(items.map((i) => i.dataset.id)).toEqual(['aa', 'zz']);
    expect(items.map((i) => i.querySelector('[data-state]')?.getAttribute('data-state'))).toEqual(['online', 'offline']);
    expect(screen.queryByTestId('empty-devices')).toBeNull();
  });

  it.each([
    [false, []],
    [true, ['DELETE /api/devices/zz']],
  ])('removes a device only after the confirmation (answered %s)', async (answer, expected) => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(answer);
    const h = mount({ 'DELETE /api/devices/zz': () => new Response(null, { status: 204 }) }, peers);
    fireEvent.click(screen.getAllByTestId('device-remove')[1]);
    await flush();
    expect(confirm).toHaveBeenCalledWith('Terminate connection with this node?');
    expect(h.calls.map((c) => `${c.method} ${c.path}`)).toEqual(expected);
    confirm.mockRestore();
  });

  it('says so when there are none', () => {
    mount({});
    expect(screen.getByTestId('empty-devices')).toBeTruthy();
  });
});
