import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { AppContext } from '../context';
import { Session } from '../session';
import { initialState } from '../store';
import { harness, json } from '../testing';
import { Settings } from './Settings';

afterEach(cleanup);

function mount(config: Record<string, unknown>) {
  const h = harness(
    { 'GET /api/config': () => json(200, config), 'POST /api/settings': () => new Response('{"status":"ok"}', { status: 200 }) },
    { tessary_token: 'tok' },
  );
  const session = new Session(h.deps);
  render(
    <AppContext.Provider value={{ state: initialState('tok'), dispatch: () => undefined, session, api: session.api }}>
      <Settings />
    </AppContext.Provider>,
  );
  return h;
}

const input = (id: string) => screen.getByTestId(id) as HTMLInputElement;

describe('settings, load', () => {
  it.each([
    ['absent flags and limit', { deviceName: 'desk' }, { boot: false, min: false, tray: true, max: '1', disc: '' }],
    [
      'every value set',
      { deviceName: 'desk', startOnBoot: true, startMinimized: true, minimizeToTray: false, maxConcurrentDownloads: 7, customDiscoveryServer: 'wss://d.example/ws' },
      { boot: true, min: true, tray: false, max: '7', disc: 'wss://d.example/ws' },
    ],
  ])('%s', async (_what, config, want) => {
    mount(config);
    await waitFor(() => expect(input('settings-device-name').value).toBe('desk'));
    expect(input('settings-start-on-boot').checked).toBe(want.boot);
    expect(input('settings-start-minimized').checked).toBe(want.min);
    expect(input('settings-minimize-to-tray').checked).toBe(want.tray);
    expect(input('settings-max-downloads').value).toBe(want.max);
    expect(input('settings-discovery').value).toBe(want.disc);
  });
});

describe('settings, save', () => {
  it.each([
    ['empty password and server are left out', { name: 'laptop', pass: '', max: '3', disc: '' }, { deviceName: 'laptop', maxConcurrentDownloads: 3 }],
    [
      'a new password and server are sent',
      { name: 'laptop', pass: 'correct horse', max: '12', disc: 'ws://127.0.0.1:9/ws' },
      { deviceName: 'laptop', newPassword: 'correct horse', maxConcurrentDownloads: 12, customDiscoveryServer: 'ws://127.0.0.1:9/ws' },
    ],
  ])('identity: %s', async (_what, form, body) => {
    const h = mount({ deviceName: 'desk' });
    await waitFor(() => expect(input('settings-device-name').value).toBe('desk'));
    fireEvent.change(input('settings-device-name'), { target: { value: form.name } });
    fireEvent.change(input('settings-new-password'), { target: { value: form.pass } });
    fireEvent.change(input('settings-max-downloads'), { target: { value: form.max } });
    fireEvent.change(input('settings-discovery'), { target: { value: form.disc } });
    fireEvent.click(screen.getByTestId('settings-save'));
    expect((await screen.findByTestId('settings-saved')).textContent).toBe('Configuration Updated');
    const posts = h.calls.filter((c) => c.method === 'POST');
    expect(posts).toEqual([{ method: 'POST', path: '/api/settings', auth: 'Bearer tok', body }]);
    expect(input('settings-new-password').value).toBe('');
  });

  it('start-up behaviour sends exactly the three flags', async () => {
    const h = mount({ deviceName: 'desk', startOnBoot: false, startMinimized: false });
    await waitFor(() => expect(input('settings-device-name').value).toBe('desk'));
    fireEvent.click(input('settings-start-on-boot'));
    fireEvent.click(input('settings-minimize-to-tray'));
    fireEvent.click(screen.getByTestId('settings-startup-save'));
    expect((await screen.findByTestId('settings-startup-saved')).textContent).toBe('Startup settings saved');
    expect(h.calls.filter((c) => c.method === 'POST').map((c) => c.body)).toEqual([
      { startOnBoot: true, startMinimized: false, minimizeToTray: false },
    ]);
  });
});
