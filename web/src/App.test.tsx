import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from './App';
import { TOKEN_KEY } from './session';
import { harness, json, type Harness } from './testing';

const HOSTILE = '<img src=x onerror=alert(1)>';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

function node(extra: Parameters<typeof harness>[0] = {}, stored: Record<string, string> = { [TOKEN_KEY]: 'tok' }) {
  const state = {
    deviceId: 'me',
    deviceName: `${HOSTILE} desk`,
    peers: [{ id: 'p1', name: HOSTILE, status: 'connected', connectionType: 'relay' }],
    folders: [{ id: 'f1', label: `<b>${HOSTILE}</b>`, localPath: `/tmp/${HOSTILE}`, fileCount: 2, totalSize: 2048 }],
    stats: { totalUpload: 0, totalDownload: 0, currentRateUp: 0, currentRateDown: 0, activeTransfers: null, lastError: null },
    pendingShares: [{ remoteFolderId: 'r1', peerId: 'p1', peerName: HOSTILE, folderLabel: HOSTILE, fileCount: 1, totalSize: 1 }],
  };
  return harness(
    {
      'POST /api/login': () => json(200, { token: 'sekrit.jwt.token' }),
      'GET /api/state': () => json(200, state),
      'GET /api/folders/list': () => json(200, state.folders),
      'GET /api/folders/pending': () => json(200, state.pendingShares),
      ...extra,
    },
    stored,
  );
}

async function mount(h: Harness) {
  // The application brings its own store; the harness's dispatch goes unused.
  render(<App deps={h.deps} />);
  await screen.findByTestId('local-node');
}

describe('text from the node is shown as text', () => {
  it('renders hostile names, labels, paths and log lines without creating markup', async () => {
    const h = node();
    await mount(h);
    await act(async () => {
      h.sockets[0].open();
      h.sockets[0].receive({ type: 'log', payload: { timestamp: '', level: 'ERROR', message: HOSTILE, category: `<script>` } });
    });
    fireEvent.click(screen.getByTestId('log-toggle'));

    // Nothing the node sent became an element.
    expect(document.querySelector('img[src="x"]')).toBeNull();
    expect(document.querySelector('[onerror]')).toBeNull();
    expect(document.querySelector('#root b, body b')).toBeNull();
    expect(document.querySelector('script')).toBeNull();

    // ...and all of it is readable as the literal text.
    expect(within(screen.getByTestId('peer-card')).getByText(HOSTILE)).toBeTruthy();
    expect(within(screen.getByTestId('local-node')).getByText(`${HOSTILE} desk`)).toBeTruthy();
    expect(within(screen.getByTestId('folder-item')).getByText(`<b>${HOSTILE}</b>`)).toBeTruthy();
    expect(within(screen.getByTestId('folder-item')).getByText(`/tmp/${HOSTILE}`)).toBeTruthy();
    expect(within(screen.getByTestId('log-entry')).getByText(HOSTILE)).toBeTruthy();
    expect(within(screen.getByTestId('pending-share')).getAllByText(HOSTILE, { exact: false }).length).toBeGreaterThan(0);
  });
});

describe('the token stays out of the address bar', () => {
  it('logs in without putting the token into the URL or the history', async () => {
    const h = node({}, {});
    const hrefBefore = window.location.href;
    const historyBefore = window.history.length;
    render(<App deps={h.deps} />);
    fireEvent.change(screen.getByTestId('login-password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByTestId('login-submit'));
    await screen.findByTestId('local-node');

    expect(h.sockets[0].url).toContain('token=sekrit.jwt.token');
    expect(window.location.href).toBe(hrefBefore);
    expect(window.location.href).not.toContain('sekrit');
    expect(window.history.length).toBe(historyBefore);
    expect(JSON.stringify(window.history.state)).not.toContain('sekrit');
    for (const el of document.querySelectorAll('a[href], [src]')) {
      expect(el.getAttribute('href') ?? el.getAttribute('src')).not.toContain('sekrit');
    }
  });

  it('shows "Incorrect password" for a refused login', async () => {
    const h = node({ 'POST /api/login': () => new Response('Invalid password\n', { status: 401 }) }, {});
    render(<App deps={h.deps} />);
    fireEvent.click(screen.getByTestId('login-submit'));
    expect((await screen.findByTestId('login-error')).textContent).toBe('Incorrect password');
  });
});

describe('keyboard', () => {
  it('Ctrl+N opens the add-folder dialog, Ctrl+A the activity panel, Escape closes each', async () => {
    const h = node({
      'GET /api/sync/activity': () => json(200, []),
      'GET /api/sync/transfers': () => json(200, []),
    });
    await mount(h);
    fireEvent.keyDown(window, { key: 'n', ctrlKey: true });
    expect(screen.getByTestId('dialog-add-folder')).toBeTruthy();
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(screen.queryByTestId('dialog-add-folder')).toBeNull();

    fireEvent.keyDown(window, { key: 'a', ctrlKey: true });
    expect(screen.getByTestId('activity-panel')).toBeTruthy();
    await screen.findByTestId('empty-activity');
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.queryByTestId('activity-panel')).toBeNull();

    fireEvent.keyDown(window, { key: 'd', ctrlKey: true });
    expect(screen.getByTestId('pair-pin-input')).toBeTruthy();
  });
});

describe('add folder', () => {
  it('creates the folder, then shares it with each ticked peer by the id the node returned', async () => {
    const h = node({
      'POST /api/folders': () => json(201, { id: 'new-id', status: 'ok' }),
      'POST /api/folders/new-id/share': () => json(200, { status: 'shared' }),
    });
    await mount(h);
    fireEvent.click(screen.getByTestId('add-folder'));
    fireEvent.change(screen.getByTestId('folder-label'), { target: { value: 'Docs' } });
    fireEvent.change(screen.getByTestId('folder-path'), { target: { value: '/home/me/Docs' } });
    fireEvent.click(screen.getByTestId('share-peer-p1'));
    fireEvent.click(screen.getByTestId('folder-submit'));
    await waitFor(() => expect(screen.queryByTestId('dialog-add-folder')).toBeNull());

    const writes = h.calls.filter((c) => c.method !== 'GET');
    expect(writes).toEqual([
      { method: 'POST', path: '/api/folders', auth: 'Bearer tok', body: { label: 'Docs', path: '/home/me/Docs' } },
      { method: 'POST', path: '/api/folders/new-id/share', auth: 'Bearer tok', body: { peerIds: ['p1'] } },
    ]);
  });

  it('keeps the dialog open with the node\'s message when the folder is refused', async () => {
    const h = node({
      'POST /api/folders': () => new Response('{"error": "Failed to add folder"}\n', { status: 500 }),
    });
    await mount(h);
    fireEvent.click(screen.getByTestId('add-folder'));
    fireEvent.change(screen.getByTestId('folder-label'), { target: { value: 'Docs' } });
    fireEvent.change(screen.getByTestId('folder-path'), { target: { value: '/dup' } });
    fireEvent.click(screen.getByTestId('folder-submit'));
    expect((await screen.findByTestId('dialog-error')).textContent).toBe('Failed to add folder');
    expect(h.calls.filter((c) => c.path.includes('/share'))).toEqual([]);
  });
});

describe('log bar', () => {
  it('filters by level, keeps the choice in local storage, and clears', async () => {
    const h = node();
    await mount(h);
    await act(async () => {
      h.sockets[0].open();
      for (const level of ['INFO', 'ERROR', 'WARN', 'ERROR', 'DEBUG']) {
        h.sockets[0].receive({ type: 'log', payload: { timestamp: '', level, message: `${level} line`, category: 'T' } });
      }
    });
    fireEvent.click(screen.getByTestId('log-toggle'));
    expect(screen.getAllByTestId('log-entry')).toHaveLength(5);
    fireEvent.change(screen.getByTestId('log-filter'), { target: { value: 'ERROR' } });
    expect(screen.getAllByTestId('log-entry').map((e) => e.textContent)).toEqual(['ERRORTERROR line', 'ERRORTERROR line']);
    expect(localStorage.getItem('tessary_log_filter')).toBe('ERROR');

    cleanup();
    const h2 = node();
    await mount(h2);
    expect((screen.getByTestId('log-filter') as HTMLSelectElement).value).toBe('ERROR');
    await act(async () => {
      h2.sockets[0].open();
      h2.sockets[0].receive({ type: 'log', payload: { timestamp: '', level: 'ERROR', message: 'x', category: 'T' } });
    });
    fireEvent.click(screen.getByTestId('log-toggle'));
    expect(screen.getAllByTestId('log-entry')).toHaveLength(1);
    fireEvent.click(screen.getByTestId('log-clear'));
    expect(screen.queryAllByTestId('log-entry')).toHaveLength(0);
  });
});

describe('theme', () => {
  it('toggles between dark and light and remembers the choice', async () => {
    const h = node();
    await mount(h);
    const before = document.documentElement.dataset.theme;
    expect(['dark', 'light']).toContain(before);
    fireEvent.click(screen.getByTestId('theme-toggle'));
    const after = document.documentElement.dataset.theme;
    expect(after).not.toBe(before);
    expect(localStorage.getItem('tessary-theme')).toBe(after);
    fireEvent.click(screen.getByTestId('theme-toggle'));
    expect(document.documentElement.dataset.theme).toBe(before);
    expect(localStorage.getItem('tessary-theme')).toBe(before);
  });
});
