import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AppContext } from '../context';
import { Session } from '../session';
import { initialState, reducer } from '../store';
import { harness, json, type Route } from '../testing';
import { AcceptDialog, AddFolderDialog, EditFolderDialog } from './FolderDialogs';
import type { ReactNode } from 'react';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const share = { remoteFolderId: 'r1', peerId: 'p1', peerName: 'phone', folderLabel: 'Camera Roll', fileCount: 3, totalSize: 9 };

function mount(routes: Record<string, Route>, ui: (close: () => void) => ReactNode) {
  const h = harness(routes, { tessary_token: 'tok' });
  const session = new Session(h.deps);
  const state = reducer(initialState('tok'), {
    type: 'message',
    message: {
      type: 'state',
      payload: {
        deviceId: 'me',
        deviceName: 'desk',
        peers: [
          { id: 'p2', name: 'nas', status: 'connected' },
          { id: 'p1', name: 'phone', status: 'connected' },
        ],
        folders: [],
        stats: null,
        pendingShares: null,
      },
    },
  });
  const close = vi.fn();
  render(
    <AppContext.Provider value={{ state, dispatch: () => undefined, session, api: session.api }}>{ui(close)}</AppContext.Provider>,
  );
  return { h, close, writes: () => h.calls.filter((c) => c.method !== 'GET').map(({ method, path, body }) => ({ method, path, body })) };
}

describe('accepting an offered folder', () => {
  it.each([
    ['an empty path defaults to ./<label>', '', './Camera Roll'],
    ['a typed path is used as typed', '/data/cam', '/data/cam'],
  ])('as a new folder: %s', async (_what, typed, localPath) => {
    const { close, writes } = mount({ 'POST /api/folders/accept': () => json(200, { id: 'r1', status: 'accepted' }) }, (c) => (
      <AcceptDialog share={share} onClose={c} />
    ));
    expect((screen.getByTestId('accept-path') as HTMLInputElement).placeholder).toBe('./Camera Roll');
    fireEvent.change(screen.getByTestId('accept-path'), { target: { value: typed } });
    fireEvent.click(screen.getByTestId('accept-submit'));
    await waitFor(() => expect(close).toHaveBeenCalled());
    expect(writes()).toEqual([
      { method: 'POST', path: '/api/folders/accept', body: { remoteFolderId: 'r1', peerId: 'p1', localPath, label: 'Camera Roll' } },
    ]);
  });

  it('linked to an existing folder: lists the local folders, then links', async () => {
    const { h, close, writes } = mount(
      {
        'GET /api/folders/list': () =>
          json(200, [
            { id: 'l2', label: 'Pictures', localPath: '/p' },
            { id: 'l1', label: 'Archive', localPath: '/a' },
          ]),
        'POST /api/folders/link': () => json(200, { status: 'linked' }),
      },
      (c) => <AcceptDialog share={share} onClose={c} />,
    );
    fireEvent.click(screen.getByTestId('accept-mode-link'));
    await waitFor(() => expect(screen.getAllByRole('option')).toHaveLength(2));
    expect(h.calls.map((c) => `${c.method} ${c.path}`)).toEqual(['GET /api/folders/list']);
    fireEvent.change(screen.getByTestId('accept-link-target'), { target: { value: 'l2' } });
    fireEvent.click(screen.getByTestId('accept-submit'));
    await waitFor(() => expect(close).toHaveBeenCalled());
    expect(writes()).toEqual([
      {
        method: 'POST',
        path: '/api/folders/link',
        body: { localFolderId: 'l2', remoteFolderId: 'r1', peerId: 'p1', peerName: 'phone', remoteFolderLabel: 'Camera Roll' },
      },
    ]);
  });

  it('shows the refusal and stays open', async () => {
    const { close } = mount(
      { 'POST /api/folders/accept': () => new Response('{"error":"Failed to create folder"}\n', { status: 500 }) },
      (c) => <AcceptDialog share={share} onClose={c} />,
    );
    fireEvent.click(screen.getByTestId('accept-submit'));
    expect((await screen.findByTestId('dialog-error')).textContent).toBe('Failed to create folder');
    expect(close).not.toHaveBeenCalled();
  });
});

describe('editing a folder', () => {
  const folder = { id: 'f 1', label: 'Docs', localPath: '/d' };

  it('toggles sharing per peer and reloads the shares after each change', async () => {
    let shared: string[] | null = ['p1'];
    const { h } = mount(
      {
        'GET /api/folders/f%201/shares': () => json(200, shared),
        'POST /api/folders/f%201/share': () => {
          shared = ['p1', 'p2'];
          return json(200, { status: 'shared' });
        },
        'DELETE /api/folders/f%201/share/p1': () => {
          shared = null;
          return new Response('', { status: 200 });
        },
      },
      (c) => <EditFolderDialog folder={folder} onClose={c} />,
    );
    const box = (id: string) => screen.getByTestId(`share-toggle-${id}`) as HTMLInputElement;
    await waitFor(() => expect(box('p1').checked).toBe(true));
    expect(box('p2').checked).toBe(false);

    fireEvent.click(box('p2'));
    await waitFor(() => expect(box('p2').checked).toBe(true));
    fireEvent.click(box('p1'));
    await waitFor(() => expect(box('p1').checked).toBe(false));
    expect(box('p2').checked).toBe(false); // the node now says: shared with nobody

    expect(h.calls.map((c) => `${c.method} ${c.path} ${JSON.stringify(c.body ?? null)}`)).toEqual([
      'GET /api/folders/f%201/shares null',
      'POST /api/folders/f%201/share {"peerIds":["p2"]}',
      'GET /api/folders/f%201/shares null',
      'DELETE /api/folders/f%201/share/p1 null',
      'GET /api/folders/f%201/shares null',
    ]);
  });

  it.each([
    [false, []],
    [true, [{ method: 'DELETE', path: '/api/folders/f%201', body: undefined }]],
  ])('unlinking after the confirmation answered %s', async (answer, expected) => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(answer);
    const { writes, close } = mount(
      { 'GET /api/folders/f%201/shares': () => json(200, null), 'DELETE /api/folders/f%201': () => json(200, { status: 'deleted' }) },
      (c) => <EditFolderDialog folder={folder} onClose={c} />,
    );
    fireEvent.click(screen.getByTestId('folder-unlink'));
    expect(confirm).toHaveBeenCalledWith('Stop syncing this folder? Files remain on disk.');
    if (answer) await waitFor(() => expect(close).toHaveBeenCalled());
    expect(writes()).toEqual(expected);
  });

  it('renames with PATCH', async () => {
    const { writes, close } = mount(
      { 'GET /api/folders/f%201/shares': () => json(200, null), 'PATCH /api/folders/f%201': () => json(200, { status: 'updated' }) },
      (c) => <EditFolderDialog folder={folder} onClose={c} />,
    );
    fireEvent.change(screen.getByTestId('folder-edit-label'), { target: { value: 'Papers' } });
    fireEvent.click(screen.getByTestId('folder-edit-save'));
    await waitFor(() => expect(close).toHaveBeenCalled());
    expect(writes()).toEqual([{ method: 'PATCH', path: '/api/folders/f%201', body: { label: 'Papers' } }]);
  });
});

describe('folder picker', () => {
  it('starts at the home folder, walks down and up, and fills the path', async () => {
    const { h } = mount(
      {
        'POST /api/folders/browse': (init) => {
          const path = JSON.parse(String(init?.body)).path as string;
          if (path === '' || path === '/home/me') return json(200, { path: '/home/me', folders: ['Docs', 'Music'] });
          if (path === '/home/me/Docs') return json(200, { path: '/home/me/Docs', folders: [] });
          if (path === '/home') return json(200, { path: '/home', folders: ['me'] });
          if (path === '/home/me/Music') return new Response('{"error":"Cannot read directory"}\n', { status: 400 });
          return 'network-error';
        },
      },
      (c) => <AddFolderDialog onClose={c} />,
    );
    fireEvent.click(screen.getByTestId('folder-browse'));
    await waitFor(() => expect(screen.getByTestId('picker-path').textContent).toBe('/home/me'));
    expect(screen.getAllByTestId('picker-entry').map((e) => e.textContent)).toEqual(['Docs', 'Music']);

    fireEvent.click(screen.getByText('Music'));
    expect((await screen.findByTestId('picker-error')).textContent).toBe('Cannot read directory');
    expect(screen.getByTestId('picker-path').textContent).toBe('/home/me');

    fireEvent.click(screen.getByTestId('picker-up'));
    await waitFor(() => expect(screen.getByTestId('picker-path').textContent).toBe('/home'));
    expect(screen.queryByTestId('picker-error')).toBeNull();

    fireEvent.click(screen.getByText('me'));
    await waitFor(() => expect(screen.getByTestId('picker-path').textContent).toBe('/home/me'));
    fireEvent.click(screen.getByText('Docs'));
    await waitFor(() => expect(screen.getByTestId('picker-path').textContent).toBe('/home/me/Docs'));
    fireEvent.click(screen.getByTestId('picker-select'));

    expect(screen.queryByTestId('folder-picker')).toBeNull();
    expect((screen.getByTestId('folder-path') as HTMLInputElement).value).toBe('/home/me/Docs');
    expect((screen.getByTestId('folder-label') as HTMLInputElement).value).toBe('Docs');
    expect(h.calls.map((c) => (c.body as { path: string }).path)).toEqual(['', '/home/me/Music', '/home', '/home/me', '/home/me/Docs']);
  });

  it('says "Connection error" when the node cannot be reached', async () => {
    mount({ 'POST /api/folders/browse': () => 'network-error' }, (c) => <AddFolderDialog onClose={c} />);
    fireEvent.click(screen.getByTestId('folder-browse'));
    expect((await screen.findByTestId('picker-error')).textContent).toBe('Connection error');
  });

  it('Escape closes the picker first, then the dialog under it', async () => {
    const { close } = mount({ 'POST /api/folders/browse': () => json(200, { path: '/', folders: [] }) }, (c) => (
      <AddFolderDialog onClose={c} />
    ));
    fireEvent.click(screen.getByTestId('folder-browse'));
    await screen.findByTestId('folder-picker');
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.queryByTestId('folder-picker')).toBeNull();
    expect(close).not.toHaveBeenCalled();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(close).toHaveBeenCalledTimes(1);
  });
});
