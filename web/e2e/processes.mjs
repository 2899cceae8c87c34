// Child processes for the browser tests: a discovery server and nodes on
// loopback, each with its own data and home directories, their output kept
// in files so a failure can show what they said.

import { spawn } from 'node:child_process';
import { createWriteStream } from 'node:fs';
import { mkdir, readFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';

// Sanitizer builds run several times slower; every deadline scales with this.
export const TIME_SCALE = Math.max(1, Number(process.env.TESSARY_E2E_TIME_SCALE) || 1);
export const scaled = (ms) => Math.round(ms * TIME_SCALE);

// Polls `probe` until it returns a truthy value; throws with `what` and the
// last error once `timeoutMs` has passed; an error marked `final` ends the
// wait at once. The interval only spaces the probes out; the deadline is
// what bounds the wait.
export async function waitFor(what, probe, timeoutMs, intervalMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (err) {
      if (err.final) throw err;
      last = err;
    }
    if (Date.now() >= deadline) {
      const why = last ? `: ${last.message ?? last}` : '';
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${why}`);
    }
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

// A loopback port nobody listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The children must never reach a proxy or anything else off this machine,
// whatever the environment of the test run says.
function childEnv(extra) {
  const env = { ...process.env, ...extra };
  for (const key of Object.keys(env)) {
    if (/^(https?|all|ws|wss)_proxy$/i.test(key)) delete env[key];
  }
  env.NO_PROXY = env.no_proxy = '127.0.0.1,localhost,::1';
  return env;
}

export class Child {
  constructor(name, argv, { env = {}, logDir }) {
    this.name = name;
    this.output = '';
    this.exited = null;
    this.logPath = path.join(logDir, `${name}.log`);
    const log = createWriteStream(this.logPath);
    this.proc = spawn(argv[0], argv.slice(1), {
      env: childEnv(env),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const take = (chunk) => {
      this.output += chunk.toString();
      log.write(chunk);
    };
    this.proc.stdout.on('data', take);
    this.proc.stderr.on('data', take);
    this.closed = new Promise((resolve) => {
      this.proc.on('close', (code, signal) => {
        this.exited = { code, signal };
        log.end();
        resolve(this.exited);
      });
      this.proc.on('error', (err) => {
        this.exited = { code: null, signal: null, error: err };
        log.end();
        resolve(this.exited);
      });
    });
  }

  // The first match of `pattern` in the output; fails early when the
  // process dies first.
  async waitForOutput(pattern, timeoutMs) {
    return waitFor(`${this.name} to print ${pattern}`, () => {
      const m = this.output.match(pattern);
      if (m) return m;
      if (this.exited) {
        throw Object.assign(new Error(`${this.name} exited (${JSON.stringify(this.exited)})`),
          { final: true });
      }
      return null;
    }, timeoutMs);
  }

  // SIGTERM, then SIGKILL when the process has not gone by the deadline.
  async stop(timeoutMs) {
    if (this.exited) return this.exited;
    this.proc.kill('SIGTERM');
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve('late'), timeoutMs);
    });
    const first = await Promise.race([this.closed, late]);
    clearTimeout(timer);
    if (first === 'late') {
      this.proc.kill('SIGKILL');
      await this.closed;
      this.killed = true;
    }
    return this.exited;
  }

  tail(lines = 40) {
    return this.output.split('\n').slice(-lines).join('\n');
  }
}

// Both starters add the child to `children` as soon as it exists, so the
// caller tears it down even when it never becomes ready.
export async function startDiscovery(bin, root, children) {
  const data = path.join(root, 'discovery');
  await mkdir(data, { recursive: true });
  const child = new Child('discovery', [bin, '--listen', '127.0.0.1:0', '--data', data], {
    logDir: root,
  });
  children.push(child);
  const m = await child.waitForOutput(/Listening on 127\.0\.0\.1:(\d+)/, scaled(20000));
  child.url = `ws://127.0.0.1:${m[1]}/ws`;
  return child;
}

// One node: its own home (the folder picker starts there and accepted
// shares land there), data directory, peer port and control API port.
export async function startNode(bin, root, name, discoveryUrl, children) {
  const dir = path.join(root, name);
  const home = path.join(dir, 'home');
  const data = path.join(dir, 'data');
  await mkdir(home, { recursive: true });
  await mkdir(data, { recursive: true });
  const peerPort = await freePort();
  const child = new Child(`node-${name}`, [
    bin,
    '--data', data,
    '--peer-listen', `127.0.0.1:${peerPort}`,
    '--api-listen', '127.0.0.1:0',
    '--discovery', discoveryUrl,
    '--no-mdns',
    '--no-stun',
    '--log-level', 'info',
  ], { env: { HOME: home }, logDir: root });
  children.push(child);
  const m = await child.waitForOutput(/HTTP server listening on 127\.0\.0\.1:(\d+)/, scaled(30000));
  child.home = home;
  child.data = data;
  child.base = `http://127.0.0.1:${m[1]}`;
  await waitFor(`${name} /health`, async () => {
    if (child.exited) {
      throw Object.assign(new Error(`node ${name} exited: ${child.tail()}`), { final: true });
    }
    const res = await fetch(`${child.base}/health`);
    return res.ok;
  }, scaled(30000), 200);
  return child;
}

export async function readConfig(node) {
  return JSON.parse(await readFile(path.join(node.data, 'config.json'), 'utf8'));
}
