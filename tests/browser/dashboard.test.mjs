// The dashboard's pages in Debian's chromium, as a new user meets them: the
// real gateway (Ondova-Pro --server) and the tray's dashboard (Ondova-Pro,
// KATO_NO_GUI=1) on a temporary data directory, the fake upstream and
// platform beside them, first-run setup, local sign-in, every page, then the
// main actions. Screenshots go to LUMARO_BROWSER_ARTIFACTS.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {createInterface} from 'node:readline';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const PROGRAM = process.env.LUMARO_PROGRAM || path.join(root, 'build/src/main/Ondova-Pro');
const FAKE_PEERS = process.env.LUMARO_FAKE_PEERS || path.join(root, 'build/tests/fakes/lumaro_fake_peers');
const ARTIFACTS = process.env.LUMARO_BROWSER_ARTIFACTS || path.join(root, 'build/browser-artifacts');
const CHROMIUM = process.env.LUMARO_CHROMIUM || '/usr/bin/chromium';
const PASSWORD = 'a quiet harbour at dawn 42';

const PAGES = [
  ['/admin/dashboard', 'dashboard'],
  ['/admin/overview', 'overview'],
  ['/admin/entries-page', 'entries'],
  ['/admin/settings', 'settings'],
  ['/admin/categories-page', 'categories'],
  ['/admin/routing', 'routing'],
  ['/admin/compress-page', 'compress'],
  ['/admin/headroom-guide', 'headroom_guide'],
  ['/admin/feedback-page', 'feedback'],
  ['/admin/config-apps', 'config_apps']
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A child whose standard error is kept, for the report of a failure.
function start(file, args, env) {
  const child = spawn(file, args, {env, stdio: ['pipe', 'pipe', 'pipe']});
  child.output = '';
  child.stderr.on('data', (d) => { child.output += d.toString(); });
  return child;
}

async function until(what, check, seconds) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

let dir, peers, peerLines, gateway, tray, gwPort, dash, browser, context, page;
const problems = [];
let expectedFailures = 0;  // API refusals the current step provokes on purpose

function env(extra) {
  const e = {
    PATH: process.env.PATH,
    HOME: path.join(dir, 'home'),
    ONDOVA_SERVER_DATA_DIR: dir,
    ONDOVA_SERVER_CONFIG_DIR: dir,
    KATO_NO_GUI: '1',
    CI: '1',
    LU_LOG_LEVEL: 'INFO',
    ...extra
  };
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS']) if (process.env[k]) e[k] = process.env[k];
  return e;
}

// One command to the fake peers, one line back.
function askPeers(command) {
  return new Promise((resolve) => {
    peerLines.once('line', resolve);
    peers.stdin.write(command + '\n');
  });
}

async function chat(key) {
  const r = await fetch(`http://127.0.0.1:${gwPort}/v1/chat/completions`, {
    method: 'POST',
    headers: {'Authorization': 'Bearer ' + key, 'Content-Type': 'application/json'},
    body: JSON.stringify({model: 'm-chat', messages: [{role: 'user', content: 'hi'}]})
  });
  await r.arrayBuffer();
  return r.status;
}

async function startGateway() {
  gateway = start(PROGRAM, ['--server'], env({LU_PORT: String(gwPort)}));
  await until('the gateway', async () => {
    const r = await fetch(`http://127.0.0.1:${gwPort}/health`);
    return r.status > 0;
  }, 60);
}

async function shot(name) {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  await page.screenshot({path: path.join(ARTIFACTS, name + '.png'), fullPage: true});
}

// Loads a page and lets its first calls and one refresh finish.
async function visit(p, name) {
  await page.goto(dash + p, {waitUntil: 'load'});
  await page.waitForLoadState('networkidle', {timeout: 10000}).catch(() => {});
  await sleep(300);
  await shot(name);
}

function takeProblems() {
  return problems.splice(0);
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumaro-browser-'));
  fs.mkdirSync(path.join(dir, 'home'));
  peers = spawn(FAKE_PEERS, [dir], {stdio: ['pipe', 'pipe', 'inherit']});
  peerLines = createInterface({input: peers.stdout});
  const urls = JSON.parse(await new Promise((r) => peerLines.once('line', r)));
  gwPort = await freePort();
  fs.writeFileSync(path.join(dir, 'default.yaml'),
    `server: {host: 127.0.0.1, port: ${gwPort}}\n` +
    `web_url: '${urls.platform}'\n` +
    `providers:\n  chat: {openai_url: '${urls.upstream}', api_key: '', models: [m-chat]}\n` +
    `models: {classifier: m-chat, flash: m-chat, medium: m-chat, pro: m-chat}\n`);
  fs.writeFileSync(path.join(dir, 'user_config.yaml'), 'providers:\n  chat: {api_key: k-seeded-key}\n',
    {mode: 0o600});
  await startGateway();
  // A few requests through the gateway: live figures for the pages.
  for (let i = 0; i < 3; i++) assert.equal(await chat('lu-seeded-token-0123456789ab'), 200);

  tray = start(PROGRAM, [], env({}));
  dash = await until('the dashboard', async () => {
    const m = tray.output.match(/Dashboard started → (http:\/\/127\.0\.0\.1:\d+)/);
    return m && m[1];
  }, 60);

  // playwright gives each launch a fresh, empty profile of its own.
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync']
  });
  context = await browser.newContext({viewport: {width: 1280, height: 900}});
  page = await context.newPage();
  const origin = new URL(dash).origin;
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    if (expectedFailures > 0 && /Failed to load resource/.test(m.text())) return;
    problems.push('console: ' + m.text());
  });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('requestfailed', (r) => problems.push('failed request: ' + r.url() + ' ' + (r.failure() || {}).errorText));
  page.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(origin + '/') && !u.startsWith('data:')) problems.push('request to another host: ' + u);
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && expectedFailures === 0) problems.push('answer ' + r.status() + ': ' + r.url());
  });
  page.on('dialog', (d) => d.accept());
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  for (const child of [tray, gateway]) if (child && child.exitCode === null) child.kill('SIGTERM');
  if (peers) peers.stdin.end();
  await sleep(500);
  if (process.exitCode && tray) console.error('--- dashboard output ---\n' + tray.output.slice(-4000));
  if (dir) fs.rmSync(dir, {recursive: true, force: true});
});

test('a new user sets up the administrator and signs in', async () => {
  // No administrator yet: the tray's first start opens the setup page.
  await page.goto(dash + '/admin/auth/setup');
  await shot('setup');
  await page.fill('#password', PASSWORD);
  await page.fill('#confirm-password', PASSWORD);
  await page.click('#submit');
  await page.waitForURL('**/admin/auth/login', {timeout: 10000});
  await shot('sign-in');
  await page.fill('#username', 'admin');
  await page.fill('#password', PASSWORD);
  await page.click('#submit');
  await page.waitForURL('**/admin/dashboard', {timeout: 10000});
  await page.waitForSelector('#account:not(:empty)');
  assert.match(await page.textContent('#account'), /\S/);
  assert.deepEqual(takeProblems(), []);
});

test('every page loads cleanly and shows live data', async () => {
  const want = {
    dashboard: async () => {
      await page.waitForSelector('#live-input');
      assert.notEqual(await page.textContent('#live-input'), '0');
    },
    entries: async () => assert.match(await page.textContent('#entries'), /seeded-token[\s\S]*lu-s\*\*\*\*89ab/),
    settings: async () => assert.match(await page.textContent('#providers'), /chat[\s\S]*k-se\*\*\*\*-key/),
    routing: async () => assert.match(await page.textContent('#recent'), /m-chat/),
    overview: async () => assert.match(await page.textContent('#models'), /m-chat/),
    categories: async () => assert.match(await page.textContent('#categories'), /\S/),
    compress: async () => assert.ok(await page.$('#switches table'))
  };
  for (const [p, name] of PAGES) {
    await visit(p, name);
    await page.waitForSelector('#gateway-state .badge');
    assert.match(await page.textContent('#gateway-state'), /网关运行中/, name);
    if (want[name]) await want[name]();
    assert.deepEqual(takeProblems(), [], name);
  }
});

test('a token is created, shown whole once, paused, resumed and deleted', async () => {
  await visit('/admin/entries-page', 'entries-before-create');
  await page.fill('#new-id', 'browser-made');
  await page.click('#create-form button[type=submit]');
  await page.waitForSelector('#new-key:not(.hidden)');
  const key = (await page.textContent('#new-key-value')).trim();
  assert.match(key, /browser-made/);
  assert.ok(!key.includes('****'));
  await shot('entries-created');
  const row = page.locator('#entries tr', {hasText: 'browser-made'});
  await row.waitFor();
  assert.ok(!(await page.textContent('#entries')).includes(key), 'the list shows the key masked');
  await page.click('#hide-key');
  assert.ok(!(await page.content()).includes(key), 'hidden: the whole key is gone from the page');
  assert.equal(await page.evaluate(() => localStorage.length + sessionStorage.length), 0);
  assert.equal(await chat(key), 200);

  await row.getByRole('button', {name: '暂停'}).click();
  await row.getByText('已暂停').waitFor();
  await shot('entries-paused');
  const pausedAt = Date.now();
  await until('the gateway to refuse the paused token', async () => (await chat(key)) === 403, 3);
  assert.ok(Date.now() - pausedAt <= 3000);

  await row.getByRole('button', {name: '恢复'}).click();
  await row.getByText('启用').waitFor();
  await until('the gateway to take the resumed token', async () => (await chat(key)) === 200, 3);

  await row.getByRole('button', {name: '删除'}).click();
  await page.locator('#entries tr', {hasText: 'browser-made'}).waitFor({state: 'detached'});
  await shot('entries-deleted');
  assert.deepEqual(takeProblems(), []);
});

test('deleting a system token shows the refusal in the API\'s words', async () => {
  await visit('/admin/entries-page', 'entries-system');
  expectedFailures++;
  try {
    await page.locator('#entries tr', {hasText: 'seeded-system'}).getByRole('button', {name: '删除'}).click();
    await page.waitForSelector('#list-message.error');
    assert.equal(await page.textContent('#list-message'), "系统令牌 'seeded-system' 不可删除");
    await shot('entries-system-refused');
  } finally {
    expectedFailures--;
  }
  assert.deepEqual(takeProblems().filter((p) => !/403/.test(p)), []);
});

test('a provider key edited on the page reaches the upstream and is never shown whole', async () => {
  await visit('/admin/settings', 'settings-before-edit');
  await page.locator('#providers tr', {hasText: 'chat'}).getByRole('button', {name: '编辑'}).click();
  await page.fill('#p-key', 'k-browser-edited');
  await page.click('#provider-save');
  await page.waitForSelector('#provider-form-message.ok');
  await until('the upstream to see the new key', async () => {
    await chat('lu-seeded-token-0123456789ab');
    return (await askPeers('auth')) === 'Bearer k-browser-edited';
  }, 5);
  await page.reload();
  await page.waitForSelector('#providers .provider-key');
  assert.ok(!(await page.content()).includes('k-browser-edited'));
  assert.match(await page.textContent('#providers'), /k-br\*\*\*\*ited/);
  await shot('settings-key-edited');
  assert.deepEqual(takeProblems(), []);
});

test('a category is created, edited and switched on', async () => {
  await visit('/admin/categories-page', 'categories-before');
  await page.waitForSelector('#c-model_main option[value="m-chat"]', {state: 'attached'});
  await page.fill('#c-display_name', 'Browser Legal');
  await page.selectOption('#c-model_main', 'm-chat');
  await page.click('#category-form button[type=submit]');
  await page.waitForSelector('#form-message.ok');
  const row = page.locator('#categories tr', {hasText: 'Browser Legal'});
  await row.waitFor();
  await row.getByRole('button', {name: '编辑'}).click();
  await page.fill('#c-description', 'contracts and clauses');
  await page.click('#category-form button[type=submit]');
  await page.waitForSelector('#form-message.ok');
  await row.getByRole('button', {name: '启用'}).click();
  await row.getByText('已启用').waitFor();
  await shot('categories-enabled');
  assert.deepEqual(takeProblems(), []);
});

test('a compression switch and a profile change are saved', async () => {
  await visit('/admin/compress-page', 'compress-before');
  const box = page.locator('#sw-compress_system_messages');
  const was = await box.isChecked();
  await box.click();
  await page.waitForSelector('#switch-message.ok');
  await page.reload();
  await page.waitForSelector('#sw-compress_system_messages');
  assert.equal(await page.locator('#sw-compress_system_messages').isChecked(), !was);
  await page.fill('#pf-id', 'browser_profile');
  await page.fill('#pf-name', 'Browser profile');
  await page.fill('#pf-ratio', '0.5');
  await page.click('#profile-form button[type=submit]');
  await page.locator('#profiles tr', {hasText: 'browser_profile'}).waitFor();
  await page.fill('#ratio-browser_profile', '0.7');
  await page.locator('#profiles tr', {hasText: 'browser_profile'}).getByRole('button', {name: '保存'}).click();
  await page.waitForSelector('#profile-message.ok');
  await page.reload();
  await page.locator('#profiles tr', {hasText: 'browser_profile'}).waitFor();
  assert.equal(await page.inputValue('#ratio-browser_profile'), '0.7');
  await shot('compress-changed');
  assert.deepEqual(takeProblems(), []);
});

// The tray process now supervises the gateway and restarts one that stops,
// so this needs the tray's own stop action, which has no way in here yet.
test('with the gateway stopped every page still loads and says so', {skip: 'the tray restarts a stopped gateway'}, async () => {
  gateway.kill('SIGTERM');
  await until('the gateway to stop', async () => gateway.exitCode !== null || gateway.signalCode !== null, 20);
  for (const [p, name] of PAGES) {
    await visit(p, name + '-gateway-stopped');
    await page.waitForSelector('#gateway-state .badge');
    assert.match(await page.textContent('#gateway-state'), /网关已停止/, name);
    assert.deepEqual(takeProblems(), [], name);
  }
});
