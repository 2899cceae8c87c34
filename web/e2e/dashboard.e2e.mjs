// Two live nodes and a discovery server on loopback, both dashboards driven
// in chromium through the interface alone: log in, change settings, add a
// folder through the picker, pair by PIN, share and accept the folder, see
// files arrive with their activity, log out. Every screen is kept as a
// screenshot in both themes.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no chromium or playwright-core).

import { existsSync } from 'node:fs';
import { copyFile, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { randomBytes } from 'node:crypto';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';

import { readConfig, scaled, startDiscovery, startNode, waitFor } from './processes.mjs';

const SKIP = 77;
const CHROMIUM = process.env.TESSARY_CHROMIUM || '/usr/bin/chromium';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (err) {
  console.log(`SKIP: playwright-core is not installed (${err.message})`);
  process.exit(SKIP);
}
if (!existsSync(CHROMIUM)) {
  console.log(`SKIP: no browser at ${CHROMIUM}`);
  process.exit(SKIP);
}
const NODE_BIN = process.env.TESSARY_NODE;
const DISCOVERY_BIN = process.env.TESSARY_DISCOVERY;
if (!NODE_BIN || !DISCOVERY_BIN) {
  console.error('TESSARY_NODE and TESSARY_DISCOVERY must name the built programs');
  process.exit(1);
}
const SCREENSHOT_DIR = process.env.SCREENSHOT_DIR || path.join(os.tmpdir(), 'dashboard-screenshots');

const UI_WAIT = scaled(15000);
const SYNC_WAIT = scaled(60000);
const PASSWORD = 'correct horse';
// Markup in a name the node hands to the page; it must come out as text.
const MARKUP_NAME = 'Studio <b>x</b>';

const byId = (page, id) => page.getByTestId(id);
// The list entry of one item: a folder, device, peer or offer by its id.
const itemOf = (page, testId, id) => page.locator(`[data-testid="${testId}"][data-id="${id}"]`);

function log(msg) {
  console.log(`[${new Date().toISOString().slice(11, 23)}] ${msg}`);
}

async function step(name, fn) {
  log(`- ${name}`);
  await fn();
}

// ---------------------------------------------------------------------------
// Per-page bookkeeping: every URL the page ever shows (the token must never
// be one of them) and every request that would leave loopback.

function watchPage(page, label, seen) {
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) seen.urls.push(`${label}: ${frame.url()}`);
  });
  page.on('pageerror', (err) => seen.pageErrors.push(`${label}: ${err.message}`));
}

async function fenceContext(context, seen) {
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname) || url.protocol === 'data:') {
      return route.continue();
    }
    seen.offHost.push(url.href);
    return route.abort();
  });
}

// ---------------------------------------------------------------------------
// Screenshots: each screen in the theme it is in, then in the other one,
// switched with the page's own toggle (dispatched straight to it, so an open
// dialog stays open), then back.

async function currentTheme(page) {
  return page.evaluate(() => document.documentElement.getAttribute('data-theme'));
}

async function switchTheme(page) {
  const before = await currentTheme(page);
  assert.ok(before === 'light' || before === 'dark', `html data-theme is "${before}"`);
  const toggle = byId(page, 'theme-toggle');
  if ((await toggle.count()) > 0) {
    await toggle.dispatchEvent('click');
  } else {
    // A screen without the toggle (the login) takes the stored choice.
    await page.evaluate((t) => localStorage.setItem('tessary-theme', t),
      before === 'dark' ? 'light' : 'dark');
    await page.reload();
  }
  const after = await waitFor('the theme to switch', async () => {
    const now = await currentTheme(page);
    return now !== before ? now : null;
  }, UI_WAIT);
  assert.ok(after === 'light' || after === 'dark', `html data-theme is "${after}"`);
  const stored = await page.evaluate(() => localStorage.getItem('tessary-theme'));
  assert.equal(stored, after, 'the chosen theme is kept under "tessary-theme"');
  return after;
}

async function shoot(page, node, screen) {
  const first = await currentTheme(page);
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${node}-${screen}-${first}.png`) });
  const second = await switchTheme(page);
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${node}-${screen}-${second}.png`) });
  await switchTheme(page);
}

// ---------------------------------------------------------------------------
// Steps shared by both dashboards.

async function token(page) {
  return page.evaluate(() => localStorage.getItem('tessary_token'));
}

async function logIn(page, password) {
  await byId(page, 'login-password').fill(password);
  await byId(page, 'login-submit').click();
  await byId(page, 'local-node').waitFor();
  const t = await waitFor('the token in local storage', () => token(page), UI_WAIT);
  await waitFor('the live connection', async () =>
    (await byId(page, 'connection-status').getAttribute('data-state')) === 'connected', UI_WAIT);
  return t;
}

async function logOut(page) {
  await byId(page, 'logout').click();
  await byId(page, 'login-password').waitFor();
  assert.equal(await token(page), null, 'logging out removes the token');
}

async function expectText(locator, text, what) {
  await waitFor(what, async () => (await locator.textContent())?.includes(text), UI_WAIT);
}

// No element built from a name that carried markup: the tags must show as
// literal text.
async function assertNoInjectedMarkup(page, label) {
  const injected = await page.evaluate(() =>
    [...document.querySelectorAll('b')].filter((b) => b.textContent === 'x').length);
  assert.equal(injected, 0, `${label}: a <b> element was built from a device name`);
}

async function openActivity(page) {
  await byId(page, 'nav-activity').click();
  await byId(page, 'activity-panel').waitFor();
}

// ---------------------------------------------------------------------------

async function main() {
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  const root = await mkdtemp(path.join(os.tmpdir(), 'tessary-dashboard-'));
  const children = [];
  const seen = { urls: [], pageErrors: [], offHost: [] };
  let browser;
  const pages = {};
  let failed = false;
  try {
    const discovery = await startDiscovery(DISCOVERY_BIN, root, children);
    const nodeA = await startNode(NODE_BIN, root, 'a', discovery.url, children);
    const nodeB = await startNode(NODE_BIN, root, 'b', discovery.url, children);
    log(`discovery ${discovery.url}, A ${nodeA.base}, B ${nodeB.base}`);

    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--no-proxy-server'],
      timeout: scaled(30000),
    });
    const open = async (label, node) => {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      await fenceContext(context, seen);
      const page = await context.newPage();
      page.setDefaultTimeout(UI_WAIT);
      watchPage(page, label, seen);
      await page.goto(node.base + '/');
      return page;
    };
    const a = await open('A', nodeA);
    const b = await open('B', nodeB);
    pages.a = a;
    pages.b = b;
    const tokens = [];

    await step('log in to both dashboards with the empty password of a fresh node', async () => {
      await byId(a, 'login-password').waitFor();
      await shoot(a, 'a', 'login');
      tokens.push(await logIn(a, ''));
      tokens.push(await logIn(b, ''));
      await byId(a, 'empty-peers').waitFor();
      await byId(a, 'empty-folders').waitFor();
      await shoot(a, 'a', 'dashboard-empty');
    });

    await step('settings: device name with markup, password, start-up flags', async () => {
      await byId(a, 'nav-settings').click();
      const config = await readConfig(nodeA);
      await waitFor('the settings to load the device name', async () =>
        (await byId(a, 'settings-device-name').inputValue()) === config.deviceName, UI_WAIT);
      await expectText(byId(a, 'diag-node-id'), config.deviceID, 'the node id in diagnostics');
      await shoot(a, 'a', 'settings');

      await byId(a, 'settings-device-name').fill(MARKUP_NAME);
      await byId(a, 'settings-new-password').fill(PASSWORD);
      await byId(a, 'settings-save').click();
      await expectText(byId(a, 'settings-saved'), 'Configuration Updated', '"Configuration Updated"');
      await waitFor('the new name in config.json', async () =>
        (await readConfig(nodeA)).deviceName === MARKUP_NAME, UI_WAIT);

      const minimized = await byId(a, 'settings-start-minimized').isChecked();
      await byId(a, 'settings-start-minimized').click();
      await byId(a, 'settings-startup-save').click();
      await expectText(byId(a, 'settings-startup-saved'), 'Startup settings saved',
        '"Startup settings saved"');
      await waitFor('startMinimized flipped in config.json', async () =>
        (await readConfig(nodeA)).startMinimized === !minimized, UI_WAIT);

      await byId(a, 'nav-dashboard').click();
      await expectText(byId(a, 'local-node'), MARKUP_NAME, 'the new name in the local-node card');
      await assertNoInjectedMarkup(a, 'A');
    });

    const folderA = path.join(nodeA.home, 'Projects', 'Photos');
    await mkdir(folderA, { recursive: true });
    let folderId;

    await step('add a folder on A through the folder picker', async () => {
      const dialog = byId(a, 'dialog-add-folder');
      await byId(a, 'add-folder').click();
      await dialog.waitFor();
      await a.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden' });
      await a.keyboard.press('Control+KeyN');
      await dialog.waitFor();
      await byId(a, 'folder-label').fill('Photos');
      await shoot(a, 'a', 'add-folder');

      await byId(a, 'folder-browse').click();
      const picker = byId(a, 'folder-picker');
      await picker.waitFor();
      const pathText = byId(a, 'picker-path');
      await expectText(pathText, nodeA.home, 'the picker to start in the home folder');
      await shoot(a, 'a', 'folder-picker');
      const enter = async (name) => {
        await byId(a, 'picker-entry').filter({ hasText: name }).first().click();
        await waitFor(`the picker to show .../${name}`, async () =>
          (await pathText.textContent()).trim().endsWith(`/${name}`), UI_WAIT);
      };
      await enter('Projects');
      await byId(a, 'picker-up').click();
      await waitFor('the picker to go back up', async () =>
        (await pathText.textContent()).trim() === nodeA.home, UI_WAIT);
      await enter('Projects');
      await enter('Photos');
      await byId(a, 'picker-select').click();
      await picker.waitFor({ state: 'hidden' });
      assert.equal(await byId(a, 'folder-path').inputValue(), folderA,
        'the picked folder fills the path');
      await byId(a, 'folder-submit').click();
      await dialog.waitFor({ state: 'hidden' });

      const item = byId(a, 'folder-item').filter({ hasText: 'Photos' });
      await item.waitFor();
      folderId = await item.getAttribute('data-id');
      assert.ok(folderId, 'the folder item carries its id');
    });

    let idA;
    let idB;
    await step('pair the nodes by PIN: generated on A, typed on B', async () => {
      idA = (await readConfig(nodeA)).deviceID;
      idB = (await readConfig(nodeB)).deviceID;
      await byId(a, 'nav-devices').click();
      await byId(a, 'empty-devices').waitFor();
      await byId(a, 'generate-pin').click();
      const pin = await waitFor('a six-digit PIN', async () => {
        const digits = ((await byId(a, 'pin-display').textContent()) ?? '').replace(/\D/g, '');
        return digits.length === 6 ? digits : null;
      }, UI_WAIT);
      await byId(a, 'pin-countdown').waitFor();
      await shoot(a, 'a', 'devices-pin');

      await byId(b, 'nav-devices').click();
      await byId(b, 'pair-pin-input').fill(pin);
      await byId(b, 'pair-submit').click();
      await expectText(byId(b, 'pair-success'), 'Connected!', '"Connected!" on B');

      await itemOf(b, 'device-item', idA).waitFor({ timeout: SYNC_WAIT });
      await itemOf(a, 'device-item', idB).waitFor({ timeout: SYNC_WAIT });
      await shoot(a, 'a', 'devices');
      // A's new name travelled with the pairing: markup from a peer.
      await expectText(itemOf(b, 'device-item', idA), MARKUP_NAME, 'A\'s name on B\'s device list');
      await assertNoInjectedMarkup(b, 'B');
    });

    await step('share the folder with B from the edit dialog', async () => {
      // The offer travels over the peers' live connection, which comes up a
      // few seconds after the pairing; B's card for A says when it is there.
      await byId(b, 'nav-dashboard').click();
      await itemOf(b, 'peer-card', idA).getByText(/^\s*connected\s*$/i)
        .waitFor({ timeout: SYNC_WAIT });
      await byId(a, 'nav-dashboard').click();
      await itemOf(a, 'peer-card', idB).waitFor({ timeout: SYNC_WAIT });
      const item = itemOf(a, 'folder-item', folderId);
      await item.getByTestId('folder-edit').click();
      const dialog = byId(a, 'dialog-edit-folder');
      await dialog.waitFor();
      const toggle = byId(a, `share-toggle-${idB}`);
      assert.equal(await toggle.isChecked(), false, 'a new folder is shared with nobody');
      await toggle.click();
      await waitFor('the share toggle to show the share', () => toggle.isChecked(), UI_WAIT);
      await shoot(a, 'a', 'edit-folder');
      await a.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden' });
      // Opened again, the dialog shows what the node stored, not what was clicked.
      await item.getByTestId('folder-edit').click();
      await dialog.waitFor();
      await waitFor('the stored share in a fresh dialog', () => toggle.isChecked(), UI_WAIT);
      await a.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden' });
      await shoot(a, 'a', 'dashboard');
    });

    const acceptedB = path.join(nodeB.home, 'Photos');
    await step('accept the pending share on B as a new folder', async () => {
      await byId(b, 'nav-dashboard').click();
      const pending = byId(b, 'pending-share').filter({ hasText: 'Photos' });
      await pending.waitFor({ timeout: SYNC_WAIT });
      assert.equal(await pending.getAttribute('data-peer'), idA, 'the offer names the sharing peer');
      await shoot(b, 'b', 'pending-share');
      await pending.getByTestId('pending-accept').click();
      const dialog = byId(b, 'dialog-accept');
      await dialog.waitFor();
      await byId(b, 'accept-mode-new').check();
      assert.equal(await byId(b, 'accept-path').getAttribute('placeholder'), './Photos');
      await shoot(b, 'b', 'accept');
      await byId(b, 'accept-submit').click();
      await dialog.waitFor({ state: 'hidden' });
      await byId(b, 'folder-item').filter({ hasText: 'Photos' }).waitFor({ timeout: SYNC_WAIT });
      await waitFor('the accepted folder on B\'s disk', () => existsSync(acceptedB), SYNC_WAIT);
      await shoot(b, 'b', 'dashboard');
    });

    await step('a file written on A arrives on B and shows in B\'s activity', async () => {
      const text = `hello from A ${Date.now()}\n`;
      await writeFile(path.join(folderA, 'hello.txt'), text);
      await waitFor('hello.txt on B\'s disk', async () =>
        (await readFile(path.join(acceptedB, 'hello.txt'), 'utf8').catch(() => '')) === text,
      SYNC_WAIT, 250);
      await openActivity(b);
      await byId(b, 'activity-panel').getByTestId('activity-item').filter({ hasText: 'hello.txt' })
        .first()
        .waitFor({ timeout: SYNC_WAIT });
      await shoot(b, 'b', 'activity');
    });

    await step('a bigger file: its transfer while it moves, its entry afterwards', async () => {
      // Big enough to take more than a few frames on loopback; whether the
      // live row is caught depends on timing, so only what was seen is
      // checked and reported, while the finished entry is required.
      const big = randomBytes(16 * 1024 * 1024);
      const target = path.join(acceptedB, 'big.bin');
      // The dashboard shows the node's state of up to two seconds ago, so
      // the row of hello.txt's own transfer may still be on screen when
      // this step starts: only a row of big.bin counts.
      const live = byId(b, 'transfer-row').or(byId(b, 'transfer-item')).filter({ hasText: 'big.bin' });
      let seenLive = null;
      await writeFile(path.join(folderA, 'big.bin'), big);
      await waitFor('big.bin complete on B\'s disk', async () => {
        if (!seenLive && (await live.count()) > 0) {
          // Text and progress read together, while the row still exists.
          seenLive = await live.first().evaluate((el) => {
            const bar = el.querySelector('[role="progressbar"], progress');
            const value = bar?.getAttribute('aria-valuenow') ?? bar?.getAttribute('value');
            return { text: el.textContent ?? '', progress: value == null ? NaN : Number(value) };
          });
          await b.screenshot({ path: path.join(SCREENSHOT_DIR, 'b-transfer-live.png') });
        }
        const got = await readFile(target).catch(() => null);
        return got !== null && got.equals(big);
      }, SYNC_WAIT, 100);
      log(seenLive === null
        ? '  (the transfer finished between two looks; no live row seen)'
        : `  live transfer seen: ${seenLive.text.replace(/\s+/g, ' ').trim()}`);
      if (seenLive !== null) {
        assert.match(seenLive.text, /of 16\.00 MB/, 'the live transfer shows the file\'s size');
        assert.ok(seenLive.progress >= 0 && seenLive.progress <= 100,
          `the live transfer's progress is ${seenLive.progress}`);
      }
      await byId(b, 'activity-item').filter({ hasText: 'big.bin' }).first()
        .waitFor({ timeout: SYNC_WAIT });
      await byId(b, 'activity-close').click();
      await byId(b, 'activity-panel').waitFor({ state: 'hidden' });
    });

    await step('the log bar: entries, level filter kept in local storage', async () => {
      await byId(a, 'log-toggle').click();
      await waitFor('log entries', async () => (await byId(a, 'log-entry').count()) > 0, UI_WAIT);
      await shoot(a, 'a', 'log-bar');
      await byId(a, 'log-filter').selectOption('ERROR');
      await waitFor('the filter in local storage', async () =>
        (await a.evaluate(() => localStorage.getItem('tessary_log_filter'))) === 'ERROR', UI_WAIT);
      await byId(a, 'log-filter').selectOption('ALL');
      await byId(a, 'log-toggle').click();
    });

    await step('about screen', async () => {
      await byId(a, 'nav-about').click();
      await byId(a, 'about').waitFor();
      await shoot(a, 'a', 'about');
      await byId(a, 'nav-dashboard').click();
    });

    await step('log out; a wrong password is refused, the right one accepted', async () => {
      await logOut(a);
      await byId(a, 'login-password').fill('wrong password');
      await byId(a, 'login-submit').click();
      await expectText(byId(a, 'login-error'), 'Incorrect password', '"Incorrect password"');
      assert.equal(await token(a), null, 'a refused login stores no token');
      tokens.push(await logIn(a, PASSWORD));
      await logOut(a);
      await logOut(b);
    });

    await step('the token never appeared in a page URL', async () => {
      assert.ok(tokens.every((t) => t && t.length >= 16), 'every login stored a token');
      for (const url of seen.urls) {
        for (const t of tokens) assert.ok(!url.includes(t), `token in the page URL: ${url}`);
      }
      const history = await Promise.all([a, b].map((p) => p.evaluate(() => location.href)));
      for (const url of history) {
        for (const t of tokens) assert.ok(!url.includes(t), `token in the page URL: ${url}`);
      }
    });

    assert.deepEqual(seen.offHost, [], 'the dashboard asked for something beyond loopback');
    assert.deepEqual(seen.pageErrors, [], 'uncaught errors in the page');
    log('PASS');
  } catch (err) {
    failed = true;
    console.error(`FAIL: ${err.stack ?? err}`);
    for (const [name, page] of Object.entries(pages)) {
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, `failure-${name}.png`) })
        .catch(() => {});
      console.error(`page ${name} was at ${page.url()}`);
    }
    for (const child of children) {
      console.error(`--- ${child.name} (last lines) ---\n${child.tail()}`);
    }
    // The whole logs go with the screenshots; the temporary tree does not stay.
    const logs = path.join(SCREENSHOT_DIR, 'logs');
    await mkdir(logs, { recursive: true });
    for (const child of children) {
      await copyFile(child.logPath, path.join(logs, path.basename(child.logPath))).catch(() => {});
    }
    if (seen.pageErrors.length) console.error(`page errors:\n${seen.pageErrors.join('\n')}`);
  } finally {
    if (browser) await browser.close().catch((err) => console.error(`closing chromium: ${err}`));
    for (const child of children.reverse()) {
      const exit = await child.stop(scaled(10000));
      if (child.killed) {
        console.error(`${child.name} ignored SIGTERM and was killed`);
        failed = true;
      } else if (exit.code !== 0 && exit.signal !== 'SIGTERM') {
        console.error(`${child.name} ended with ${JSON.stringify(exit)}`);
        failed = true;
      }
    }
    await rm(root, { recursive: true, force: true });
  }
  return failed ? 1 : 0;
}

process.exit(await main());
