// The dashboard's pages in Debian's chromium, as a new user meets them: the
// real gateway (Ondova-Pro --server) and the tray's dashboard (Ondova-Pro,
// KATO_NO_GUI=1) on a temporary data directory, the fake upstream and
// platform beside them, first-run setup, local sign-in, every page, then the
// main actions. A dashboard of its own without a gateway (lumaro_fake_dashboard,
// local runners as on a Mac) shows the pages with the gateway stopped and
// runs the Local llama.cpp wizard. Screenshots go to LUMARO_BROWSER_ARTIFACTS.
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
const FAKE_DASHBOARD = process.env.LUMARO_FAKE_DASHBOARD || path.join(root, 'build/tests/fakes/lumaro_fake_dashboard');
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

let dir, peers, peerLines, peerUrls, gateway, tray, gwPort, dash, browser, context, page;
let lone, loneDash, lonePage;  // the dashboard without a gateway, started by its tests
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

async function shot(name, on = page) {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  await on.screenshot({path: path.join(ARTIFACTS, name + '.png'), fullPage: true});
}

// Loads a page and lets its first calls and one refresh finish.
async function visit(p, name, on = page, base = dash) {
  await on.goto(base + p, {waitUntil: 'load'});
  await on.waitForLoadState('networkidle', {timeout: 10000}).catch(() => {});
  await sleep(300);
  await shot(name, on);
}

// First-run setup of the local administrator, then the local sign-in.
async function signIn(on, base, prefix) {
  await on.goto(base + '/admin/auth/setup');
  await shot(prefix + 'setup', on);
  await on.fill('#password', PASSWORD);
  await on.fill('#confirm-password', PASSWORD);
  await on.click('#submit');
  await on.waitForURL('**/admin/auth/login?created=admin', {timeout: 10000});
  await shot(prefix + 'sign-in', on);
  assert.equal(await on.inputValue('#username'), 'admin', 'the name just created is filled in');
  await on.fill('#password', PASSWORD);
  await on.click('#submit');
  await on.waitForURL('**/admin/dashboard', {timeout: 10000});
  await on.waitForSelector('#account:not(:empty)');
}

// Every console error, page error, failed request, request to another host
// and refusal of a page, into `problems` (refusals while expectedFailures).
function watch(on, base) {
  const origin = new URL(base).origin;
  on.on('console', (m) => {
    if (m.type() !== 'error') return;
    if (expectedFailures > 0 && /Failed to load resource/.test(m.text())) return;
    problems.push('console: ' + m.text());
  });
  on.on('pageerror', (e) => problems.push('page error: ' + e.message));
  on.on('requestfailed', (r) => problems.push('failed request: ' + r.url() + ' ' + (r.failure() || {}).errorText));
  on.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(origin + '/') && !u.startsWith('data:')) problems.push('request to another host: ' + u);
  });
  on.on('response', (r) => {
    if (r.status() >= 400 && expectedFailures === 0) problems.push('answer ' + r.status() + ': ' + r.url());
  });
  on.on('dialog', (d) => d.accept());
}

// Runs `work` while the API may refuse on purpose; the refusals of `status`
// are expected, any other problem is returned.
async function refusing(statuses, work) {
  expectedFailures++;
  try {
    await work();
  } finally {
    expectedFailures--;
  }
  const expected = [].concat(statuses).map((status) => 'answer ' + status + ':');
  return takeProblems().filter((p) => !expected.some((prefix) => p.startsWith(prefix)));
}

function takeProblems() {
  return problems.splice(0);
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumaro-browser-'));
  fs.mkdirSync(path.join(dir, 'home'));
  peers = spawn(FAKE_PEERS, [dir], {stdio: ['pipe', 'pipe', 'inherit']});
  peerLines = createInterface({input: peers.stdout});
  const urls = peerUrls = JSON.parse(await new Promise((r) => peerLines.once('line', r)));
  gwPort = await freePort();
  fs.writeFileSync(path.join(dir, 'default.yaml'),
    `server: {host: 127.0.0.1, port: ${gwPort}, tls_enabled: false}\n` +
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
  watch(page, dash);
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  for (const child of [tray, gateway]) if (child && child.exitCode === null) child.kill('SIGTERM');
  if (peers) peers.stdin.end();
  if (lone) lone.stdin.end();
  await sleep(500);
  if (process.exitCode && tray) console.error('--- dashboard output ---\n' + tray.output.slice(-4000));
  if (dir) fs.rmSync(dir, {recursive: true, force: true});
});

test('a new user sets up the administrator and signs in', async () => {
  // No administrator yet: the tray's first start opens the setup page.
  await signIn(page, dash, '');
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
    // A key under 20 characters shows as the mask alone, no end of it.
    settings: async () => {
      const providers = await page.textContent('#providers');
      assert.match(providers, /chat\s*\*\*\*\*\s*http/);
      for (const part of ['k-se', 'seeded', '-key']) assert.ok(!providers.includes(part), providers);
    },
    routing: async () => assert.match(await page.textContent('#recent'), /m-chat/),
    overview: async () => assert.match(await page.textContent('#models'), /m-chat/),
    categories: async () => assert.match(await page.textContent('#categories'), /\S/),
    compress: async () => {
      assert.ok(await page.$('#switches table'));
      // The seeded hours: 3 requests saving 600 tokens two hours ago, 1 saving 100 five hours ago.
      await page.waitForSelector('#hourly svg.chart');
      assert.equal(await page.locator('#hourly svg.chart rect.column').count(), 2);
      assert.match(await page.textContent('#hourly-legend'), /压缩 4 次，节省 700 tokens/);
      const titles = await page.locator('#hourly svg.chart rect.column title').allTextContents();
      assert.match(titles[1], /压缩 3 次，900 → 300 tokens，节省 600/);
      const x = await page.locator('#hourly svg.chart rect.column').evaluateAll((r) => r.map((n) => Number(n.getAttribute('x'))));
      assert.ok(x[0] < x[1], 'the older hour is drawn left of the newer');
      // One wording for the library, labels for every figure, no raw keys or JSON.
      await page.waitForSelector('#environment table');
      const env = await page.textContent('#environment');
      assert.match(env, /压缩库内置规则压缩库 \S+（使用中）/);
      assert.ok(!(await page.textContent('#switches')).includes('压缩库'));
      assert.match(await page.textContent('#summary'), /已压缩的请求[\s\S]*节省的 tokens[\s\S]*节省比例/);
      for (const text of [env, await page.textContent('#summary')]) assert.ok(!/[{}_]|Active compression/.test(text), text);
    }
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
  const providers = await page.textContent('#providers');
  assert.match(providers, /chat\s*\*\*\*\*\s*http/);
  for (const part of ['k-br', 'browser', 'ited']) assert.ok(!providers.includes(part), providers);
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

test('role backups and per-model limits are saved as lists and maps, bad limits are refused in place', async () => {
  await visit('/admin/settings', 'settings-before-models');
  await page.click('#b-add-flash');
  await page.click('#b-add-flash');
  const backups = page.locator('#b-flash select.backup');
  await backups.nth(0).selectOption('chat::m-chat');
  await backups.nth(1).selectOption('chat::m-chat');  // twice: saved once
  await page.click('#models-save');
  await page.waitForSelector('#models-message.ok');
  const yaml = () => fs.readFileSync(path.join(dir, 'default.yaml'), 'utf8');
  assert.match(yaml(), /flash_backups:\s*\n\s*- provider: chat\s*\n\s*model: m-chat\s*\n(?!\s*- )/);

  const before = yaml();
  await page.click('#limit-add');
  await page.locator('#per-model .limit-model').last().fill('chat::m-chat');
  await page.locator('#per-model .limit-value').last().fill('0');
  await page.click('#concurrency-save');
  await page.waitForSelector('#concurrency-message.error');
  assert.match(await page.textContent('#concurrency-message'), /chat::m-chat：最大并发须为不小于 1 的整数/);
  assert.equal(yaml(), before, 'a refused limit writes nothing');
  await page.locator('#per-model .limit-value').last().fill('3');
  await page.fill('#qt-simple', '45');
  await page.click('#concurrency-save');
  await page.waitForSelector('#concurrency-message.ok');

  await page.reload();
  await page.waitForSelector('#b-flash select.backup');
  assert.equal(await page.locator('#b-flash select.backup').count(), 1);
  assert.equal(await page.inputValue('#b-flash select.backup'), 'chat::m-chat');
  const rows = await page.locator('#per-model .limit-row').evaluateAll((all) =>
    all.map((r) => [r.querySelector('.limit-model').value, r.querySelector('.limit-value').value]));
  assert.deepEqual(rows.filter((r) => r[0] === 'chat::m-chat'), [['chat::m-chat', '3']]);
  assert.equal(await page.inputValue('#qt-simple'), '45');
  assert.equal(await page.inputValue('#qt-complex'), '900', 'the other queues keep their timeouts');
  await shot('settings-models-saved');
  assert.deepEqual(takeProblems(), []);
});

test('the provider checks run model by model against the upstream', async () => {
  await visit('/admin/settings', 'settings-before-checks');
  await page.locator('#providers tr', {hasText: 'chat'}).getByRole('button', {name: '编辑'}).click();
  // The key field left empty keeps the saved key: the check uses it, and
  // the page never holds it.
  assert.equal(await page.inputValue('#p-key'), '');
  let sent = Number(await askPeers('count'));
  await page.click('#import-verify');
  await page.waitForSelector('#probe-results table');
  assert.match(await page.textContent('#probe-results'), /全部模型检查通过[\s\S]*m-chat[\s\S]*通过/);
  assert.ok(Number(await askPeers('count')) > sent, 'the check reached the upstream');
  assert.equal(await askPeers('auth'), 'Bearer k-browser-edited');
  assert.ok(!(await page.content()).includes('k-browser-edited'));
  await page.fill('#p-key', 'k-browser-edited');
  sent = Number(await askPeers('count'));
  await page.click('#import-verify');
  await page.waitForSelector('#probe-results table');
  assert.match(await page.textContent('#probe-results'), /全部模型检查通过[\s\S]*m-chat[\s\S]*通过/);
  assert.ok(Number(await askPeers('count')) > sent, 'the check reached the upstream');
  await page.click('#probe');
  await page.waitForFunction(() => {
    const lines = [...document.querySelectorAll('#probe-results > div')];
    return lines.length === 5 && lines.every((l) => !/检测中/.test(l.textContent));
  }, null, {timeout: 30000});
  const lines = await page.locator('#probe-results > div').allTextContents();
  assert.equal(lines.length, 5, lines.join('\n'));
  assert.match(lines[0], /^m-chat · 文本：通过/);
  assert.ok(lines.every((l) => !/检测中/.test(l)), lines.join('\n'));
  await shot('settings-probes');
  assert.deepEqual(takeProblems(), []);
});

// The first hour's wrong turn, in 导入检查: a provider address where nothing
// listens is named as the cause of each model's failure.
test('the import check names a refused connection as each failed model\'s cause', async () => {
  await visit('/admin/settings', 'settings-before-wrong-turn');
  const refusing = 'http://127.0.0.1:' + await freePort() + '/v1';
  await page.click('#provider-cancel');
  await page.fill('#p-name', 'wrong-turn');
  await page.fill('#p-key', 'k-wrong-turn');
  await page.fill('#p-openai', refusing);
  await page.fill('#p-models', 'm-one\nm-two');
  await page.click('#import-verify');
  await page.waitForSelector('#probe-results table');
  assert.match(await page.textContent('#probe-results'), /未通过的模型：m-one, m-two/);
  const rows = await page.locator('#probe-results tbody tr').allTextContents();
  assert.equal(rows.length, 2, rows.join('\n'));
  for (const [i, model] of ['m-one', 'm-two'].entries()) {
    assert.equal(rows[i], model + '失败 OpenAI：连接被拒绝 ' + refusing.replace(/\/$/, '') + '————');
  }
  await shot('settings-import-check-refused');
  await page.click('#provider-cancel');
  assert.deepEqual(takeProblems(), []);
});

test('the cloud copy without a platform account says why and saves nothing', async () => {
  await visit('/admin/settings', 'settings-before-cloud');
  const before = fs.readFileSync(path.join(dir, 'default.yaml'), 'utf8');
  // Without a platform sign-in the export is refused (401) and the import
  // fails (500); both say why on the page, which stays where it is.
  const rest = await refusing([401, 500], async () => {
    await page.click('#export-cloud');
    await page.waitForSelector('#config-message.error');
    assert.equal(await page.textContent('#config-message'), '保存到云端失败：未配置 service_token，请先登录');
    await page.fill('#import-password', 'a password');
    await page.click('#import-form button[type=submit]');
    await page.waitForFunction(() => /从云端恢复失败/.test(document.getElementById('config-message').textContent));
    assert.equal(await page.textContent('#config-message'), '从云端恢复失败：未获取到用户 ID，请先登录');
  });
  assert.equal(await page.getAttribute('#import-preview', 'class'), 'hidden');
  assert.match(page.url(), /\/admin\/settings/);
  assert.equal(fs.readFileSync(path.join(dir, 'default.yaml'), 'utf8'), before);
  await shot('settings-cloud-refused');
  assert.deepEqual(rest, []);
});

test('the Local llama.cpp wizard stops at the hardware step on this system', async () => {
  await visit('/admin/settings', 'settings-before-wizard');
  const rest = await refusing(400, async () => {
    await page.click('#wizard-open');
    await page.waitForSelector('#wizard-message.error');
  });
  assert.equal(await page.textContent('#wizard-message'), 'Local LLM 暂不支持当前操作系统: linux');
  assert.equal(await page.locator('#wizard-runner').count(), 0);
  await shot('settings-wizard-platform');
  assert.deepEqual(rest, []);
});

test('feedback the platform cannot take keeps the text and says why', async () => {
  await visit('/admin/feedback-page', 'feedback-before');
  // Feedback goes to the platform only with a service token, as a signed-in
  // installation has one; without it every item waits in the queue.
  await page.evaluate(() => L.api('POST', '/admin/config/update', {service_token: 'browser-service-token'}));
  await page.fill('#fb-title', 'Browser feedback');
  await page.fill('#fb-content', 'The chart is lovely.');
  assert.equal(await askPeers('feedback refuse'), 'ok');
  try {
    const rest = await refusing(500, async () => {
      await page.click('#feedback-form button[type=submit]');
      await page.waitForSelector('#feedback-message.error');
    });
    assert.deepEqual(rest, []);
  } finally {
    assert.equal(await askPeers('feedback accept'), 'ok');
  }
  assert.equal(await page.textContent('#feedback-message'), '提交被拒绝（401），请重新登录后再试');
  assert.equal(await page.inputValue('#fb-title'), 'Browser feedback');
  assert.equal(await page.inputValue('#fb-content'), 'The chart is lovely.');
  // A refusal is final: nothing waits to be sent again.
  await page.click('#retry');
  await page.waitForSelector('#retry-message.ok');
  assert.equal(await page.textContent('#retry-message'), '重试完成');
  await page.locator('#pending', {hasText: '没有待发送的反馈。'}).waitFor();
  await shot('feedback-refused');
  // The kept text goes once the platform takes it.
  await page.click('#feedback-form button[type=submit]');
  await page.waitForSelector('#feedback-message.ok');
  assert.equal(await page.textContent('#feedback-message'), '已提交，谢谢！');
  assert.equal(await page.inputValue('#fb-content'), '');
  assert.deepEqual(takeProblems(), []);
});

test('an app\'s manual guide is shown and nothing is applied unasked', async () => {
  await visit('/admin/config-apps', 'config-apps-before');
  const row = page.locator('#apps tbody tr').first();
  await row.waitFor();
  const home = path.join(dir, 'home');
  const listing = () => fs.readdirSync(home, {recursive: true}).sort().join('\n');
  const before = listing();
  await page.click('#apply-all');
  assert.equal(await page.textContent('#apps-message'), '请先勾选应用。');
  await row.getByRole('button', {name: '手动配置说明'}).click();
  await page.waitForSelector('#guide:not(.empty)');
  assert.match(await page.textContent('#guide'), /配置文件|环境变量|命令/);
  // The nested JSON Claude Code reads, with the chosen token's address and its key masked.
  const content = JSON.parse(await page.locator('#guide pre').first().textContent());
  assert.equal(content.env.ANTHROPIC_BASE_URL, `http://127.0.0.1:${gwPort}`);
  assert.equal(content.apiKey, 'lu-s****89ab');
  // Codex reads TOML: its settings are shown as the TOML written for it.
  await page.locator('#apps tbody tr', {hasText: 'Codex CLI'}).getByRole('button', {name: '手动配置说明'}).click();
  await page.locator('#guide', {hasText: 'Codex CLI'}).waitFor();
  assert.match(await page.textContent('#guide'), /~\/\.codex\/config\.toml（toml）/);
  const toml = await page.locator('#guide pre').first().textContent();
  assert.match(toml, /^model_provider = "ondova"$/m);
  assert.match(toml, new RegExp(`^base_url = "http://127\\.0\\.0\\.1:${gwPort}/v1"$`, 'm'));
  assert.equal(listing(), before, 'nothing written in the home folder');
  await shot('config-apps-guide');
  assert.deepEqual(takeProblems(), []);
});

test('the LAN switch restarts the gateway and waits until it answers again', async () => {
  await visit('/admin/settings', 'settings-before-lan');
  for (const [want, shown] of [[true, '已开启'], [false, '仅本机']]) {
    // The first round's outcome must not pass for the second's.
    await page.evaluate(() => { document.getElementById('lan-message').textContent = ''; });
    await page.click('#lan-toggle');
    await page.waitForFunction(() => /网关已重新响应|没有响应|失败/.test(document.getElementById('lan-message').textContent),
      null, {timeout: 60000});
    assert.equal(await page.textContent('#lan-message'), '网关已重新响应。', String(want));
    await page.locator('#server tr', {hasText: '局域网访问'}).getByText(shown).waitFor();
    assert.equal(await page.evaluate(async () => (await (await fetch('/admin/service-health')).json()).alive), true);
    // Back where agents reach it, on the port they were given.
    assert.equal(await chat('lu-seeded-token-0123456789ab'), 200, String(want));
    const row = async (name) => (await page.locator('#server tr', {hasText: name}).locator('td').allTextContents())[1];
    assert.equal(await row('监听地址'), `${want ? '0.0.0.0' : '127.0.0.1'}:${gwPort}`);
    assert.equal(await row('TLS'), '未开启');
  }
  await shot('settings-lan');
  assert.deepEqual(takeProblems(), []);
});

// A dashboard whose gateway is not running, in a browser context of its own.
async function loneDashboard() {
  if (lonePage) return lonePage;
  lone = spawn(FAKE_DASHBOARD, [], {env: env({}), stdio: ['pipe', 'pipe', 'inherit']});
  const line = await new Promise((r) => createInterface({input: lone.stdout}).once('line', r));
  loneDash = JSON.parse(line).dashboard;
  const ctx = await browser.newContext({viewport: {width: 1280, height: 900}});
  lonePage = await ctx.newPage();
  watch(lonePage, loneDash);
  await signIn(lonePage, loneDash, 'lone-');
  return lonePage;
}

test('with the gateway stopped every page still loads and says so', async () => {
  const on = await loneDashboard();
  for (const [p, name] of PAGES) {
    await visit(p, name + '-gateway-stopped', on, loneDash);
    await on.waitForSelector('#gateway-state .badge');
    assert.match(await on.textContent('#gateway-state'), /网关已停止/, name);
    assert.deepEqual(takeProblems(), [], name);
  }
});

test('the Local llama.cpp wizard starts a server, cancel stops it, a second run saves it as a provider', async () => {
  const on = await loneDashboard();
  const polls = [];
  on.on('request', (r) => { if (r.url().endsWith('/wizard/download-progress')) polls.push(r.url()); });
  const answers = async (url) => (await fetch(url + '/models').catch(() => ({status: 0}))).status;

  async function runToSave(name) {
    await visit('/admin/settings', name, on, loneDash);
    await on.waitForSelector('#catalogue option[value="local llama.cpp"]', {state: 'attached'});
    await on.selectOption('#catalogue', 'local llama.cpp');
    await on.waitForSelector('#wizard-runner');
    assert.match(await on.textContent('#wizard-body'), /mac-mps[\s\S]*Apple M3/);
    await on.click('#wizard-runner');
    await on.waitForSelector('#wizard-models input[type=radio]');
    await on.click('#wizard-start');
    await on.waitForSelector('#wizard-save', {timeout: 60000});
    const url = (await on.textContent('#wizard-body')).match(/模型服务已启动：(http:\/\/127\.0\.0\.1:\d+\/v1)/)[1];
    assert.equal(await answers(url), 200);
    return url;
  }

  const first = await runToSave('wizard-first');
  await shot('wizard-started', on);
  assert.ok(polls.length >= 3, 'progress polled in each step');
  await on.click('#wizard-cancel');
  await on.locator('#wizard-body', {hasText: '已取消，本机模型服务已停止。'}).waitFor();
  await until('the server to stop', async () => (await answers(first)) === 0, 10);
  assert.equal(await on.locator('#providers tr', {hasText: 'local-'}).count(), 0, 'cancel saves nothing');

  const second = await runToSave('wizard-second');
  await on.click('#wizard-save');
  const row = on.locator('#providers tr', {hasText: 'local-'});
  await row.waitFor();
  await shot('wizard-saved', on);
  await row.getByRole('button', {name: '删除'}).click();
  await row.waitFor({state: 'detached'});
  await until('the deleted provider\'s server to stop', async () => (await answers(second)) === 0, 10);
  assert.deepEqual(takeProblems(), []);
});

// A new user's first hour as the README's first run tells it, from a data
// directory of its own that holds nothing yet, with the platform unreachable
// (nothing listens at its address): the address the log prints, the choice
// page, setup, sign-in, a provider, the main models (首页 and 应用配置 name
// the ones no provider serves until they are chosen), a token, Claude Code
// configured from the page, and a request with the key written for it
// answered through the gateway.
test('the first hour: from the printed address to an agent answered through the gateway', async () => {
  const fresh = fs.mkdtempSync(path.join(os.tmpdir(), 'lumaro-first-hour-'));
  const home = path.join(fresh, 'home');
  fs.mkdirSync(home);
  const unreachable = 'http://127.0.0.1:' + await freePort();
  const app = start(PROGRAM, [], env({HOME: home, ONDOVA_SERVER_DATA_DIR: fresh, ONDOVA_SERVER_CONFIG_DIR: fresh,
    LU_WEB_URL: unreachable, LU_REGISTRY_URL: unreachable}));
  const ctx = await browser.newContext({viewport: {width: 1280, height: 900}});
  try {
    const printed = await until('the printed address', async () => {
      const m = app.output.match(/Dashboard started → (http:\/\/127\.0\.0\.1:\d+\/admin\/dashboard)/);
      return m && m[1];
    }, 60);
    const base = new URL(printed).origin;
    const gatewayBase = await until('the gateway', async () => {
      const m = app.output.match(/Service started: pid=\d+ (http:\/\/127\.0\.0\.1:\d+)/);
      return m && m[1];
    }, 60);
    const setupLine = await until('the setup address in the log', async () =>
      app.output.match(/First-run setup: create the local administrator at (\S+) until (\d\d:\d\d)/), 10);
    assert.equal(setupLine[1], base + '/admin/auth/setup');

    const on = await ctx.newPage();
    watch(on, base);
    await on.goto(printed);
    await on.waitForURL(base + '/admin/auth/login');
    assert.equal(await on.textContent('#setup-until'),
      '设置窗口开放至 ' + setupLine[2] + '；之后需重启岚舟才能创建。本地管理员无需联网即可登录。');
    assert.equal(await on.getAttribute('#web-login', 'href'), '/admin/auth/login?web=1');
    await shot('first-hour-choice', on);

    await on.click('#create-admin');
    await on.waitForURL(base + '/admin/auth/setup');
    await on.fill('#username', 'Ada');
    await on.fill('#password', PASSWORD);
    await on.fill('#confirm-password', PASSWORD);
    await on.click('#submit');
    await on.waitForURL(base + '/admin/auth/login?created=Ada', {timeout: 10000});
    assert.equal(await on.textContent('#notice'), '✓ 本地管理员 Ada 已创建，请输入密码登录。');
    assert.equal(await on.inputValue('#username'), 'Ada');
    await shot('first-hour-created', on);
    await on.fill('#password', PASSWORD);
    await on.click('#submit');
    await on.waitForURL(base + '/admin/dashboard', {timeout: 10000});
    await on.locator('#account', {hasText: 'Ada'}).waitFor();
    assert.equal(await on.textContent('#account'), 'Ada');

    await visit('/admin/settings', 'first-hour-settings', on, base);
    await on.fill('#p-name', 'upstream');
    await on.fill('#p-key', 'k-first-hour-key');
    await on.fill('#p-openai', peerUrls.upstream);
    await on.fill('#p-models', 'm-chat');
    await on.click('#provider-save');
    await on.waitForSelector('#provider-form-message.ok');
    await on.locator('#providers tr', {hasText: 'upstream'}).waitFor();

    // The new data directory's main models are none of this provider's.
    const unserved = /^⚠ (分类器|Flash|Pro)：主模型 \S+ 不在任何已配置的 Provider 中：在 设置 → 主模型与备用模型 中选择 打开设置$/;
    const alerted = async (selector) => {
      const lines = on.locator(selector + ' .main-model-alert');
      await lines.first().waitFor();
      for (const text of await lines.allTextContents()) assert.match(text, unserved);
      return lines.evaluateAll((all) => all.map((l) => l.dataset.role));
    };
    await visit('/admin/dashboard', 'first-hour-unserved-models', on, base);
    assert.deepEqual(await alerted('#alerts'), ['classifier', 'flash', 'pro']);
    await visit('/admin/config-apps', 'first-hour-config-apps-unserved', on, base);
    assert.deepEqual(await alerted('#main-models'), ['classifier', 'flash', 'pro']);

    await visit('/admin/settings', 'first-hour-main-models', on, base);
    for (const role of ['classifier', 'flash', 'pro']) await on.selectOption('#m-' + role, 'm-chat');
    await on.click('#models-save');
    await on.waitForSelector('#models-message.ok');
    await visit('/admin/dashboard', 'first-hour-models-chosen', on, base);
    await on.locator('#alerts', {hasText: '没有进行中的故障切换，所有主模型正常。'}).waitFor();

    await visit('/admin/entries-page', 'first-hour-entries', on, base);
    await on.fill('#new-id', 'claude-token');
    await on.selectOption('#new-protocol', 'anthropic');
    await on.click('#create-form button[type=submit]');
    await on.waitForSelector('#new-key:not(.hidden)');
    const key = (await on.textContent('#new-key-value')).trim();
    await on.click('#hide-key');

    await visit('/admin/config-apps', 'first-hour-config-apps', on, base);
    await on.waitForSelector('#entry option[value="claude-token"]', {state: 'attached'});
    await on.selectOption('#entry', 'claude-token');
    const row = on.locator('#apps tbody tr', {hasText: 'Claude Code'});
    await row.getByRole('button', {name: '预演'}).click();
    await on.waitForSelector('#result .would-write pre');
    const dry = await on.textContent('#result');
    assert.match(dry, /预演结果（未修改任何文件）[\s\S]*Claude Code[\s\S]*预演通过[\s\S]*将要修改[\s\S]*下一步/);
    assert.ok(!/"(success|applied_changes)"/.test(dry), 'lines, not the raw answer');
    const masked = key.slice(0, 4) + '****' + key.slice(-4);
    assert.equal(await on.locator('#result .would-write pre').count(), 1, 'only the file of this machine');
    const wouldWrite = JSON.parse(await on.textContent('#result .would-write pre'));
    assert.equal(wouldWrite.env.ANTHROPIC_BASE_URL, gatewayBase);
    assert.equal(wouldWrite.env.ANTHROPIC_API_KEY, masked);
    assert.ok(!(await on.content()).includes(key), 'the whole key is never on the page');
    const settingsFile = path.join(home, '.claude', 'settings.json');
    assert.ok(!fs.existsSync(settingsFile), 'the dry run writes nothing');
    await shot('first-hour-dry-run', on);

    await row.getByRole('button', {name: '应用'}).click();  // the confirmation is accepted
    await on.locator('#result', {hasText: '应用结果'}).waitFor();
    assert.match(await on.textContent('#result'), /Claude Code[\s\S]*已应用[\s\S]*已修改[\s\S]*下一步/);
    const written = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
    assert.equal(written.env.ANTHROPIC_BASE_URL, gatewayBase);
    assert.equal(written.env.ANTHROPIC_API_KEY, key);
    assert.equal(await on.locator('#main-models .main-model-alert').count(), 0);
    await shot('first-hour-applied', on);
    assert.deepEqual(takeProblems(), []);

    // The agent's request, as Claude Code sends it with what was written.
    const answer = await until('an answer through the gateway', async () => {
      const r = await fetch(written.env.ANTHROPIC_BASE_URL + '/v1/messages', {
        method: 'POST',
        headers: {'x-api-key': written.env.ANTHROPIC_API_KEY, 'anthropic-version': '2023-06-01',
          'content-type': 'application/json'},
        body: JSON.stringify({model: 'claude-sonnet-4-5', max_tokens: 64,
          messages: [{role: 'user', content: 'Say hello.'}]})
      });
      return r.status === 200 && await r.json();
    }, 15);
    assert.equal(answer.type, 'message');
    assert.ok(answer.content.some((c) => c.type === 'text' && c.text.length > 0), JSON.stringify(answer));
  } catch (e) {
    console.error('--- first-hour output ---\n' + app.output.slice(-4000));
    throw e;
  } finally {
    await ctx.close().catch(() => {});
    if (app.exitCode === null) {
      const ended = new Promise((r) => app.once('exit', r));
      app.kill('SIGTERM');
      await Promise.race([ended, sleep(15000)]);
    }
    fs.rmSync(fresh, {recursive: true, force: true});
  }
});

// The first hour's wrong turn on 首页: the provider's address is one where
// nothing listens. After a few failed calls 首页 names each main model with
// its provider and the cause, and links to that provider's form; with the
// address mended and a call answered, 首页 is all fine again.
test('the first hour\'s wrong turn: a provider address that refuses connections is named on 首页', async () => {
  const refusing = 'http://127.0.0.1:' + await freePort();
  await visit('/admin/settings', 'wrong-turn-settings');
  await page.locator('#providers tr', {hasText: 'chat'}).first().getByRole('button', {name: '编辑'}).click();
  await page.fill('#p-openai', refusing);
  await page.click('#provider-save');
  await page.waitForSelector('#provider-form-message.ok');
  // The gateway reads the changed files within a few seconds.
  await until('calls to fail at the refusing address', async () => (await chat('lu-seeded-token-0123456789ab')) !== 200, 20);
  for (let i = 0; i < 2; i++) assert.notEqual(await chat('lu-seeded-token-0123456789ab'), 200);

  await visit('/admin/dashboard', 'wrong-turn-home');
  const lines = page.locator('#alerts .main-model-alert');
  await lines.first().waitFor({timeout: 15000});
  const cause = '连接被拒绝 ' + refusing;
  const texts = await lines.allTextContents();
  assert.deepEqual(await lines.evaluateAll((all) => all.map((l) => l.dataset.role)),
    ['classifier', 'flash', 'medium', 'pro']);
  for (const text of texts)
    assert.match(text, new RegExp('^⚠ (分类器|Flash|Medium|Pro) 主模型 m-chat（Provider chat）最近的调用全部失败：' +
      cause.replace(/[.]/g, '\\.') + ' 检查 Provider chat$'));
  assert.equal(await page.locator('#alerts', {hasText: '所有主模型正常'}).count(), 0);
  await shot('wrong-turn-home-alerted');
  // 路由 does not call a role fine while its main model is cooled.
  await visit('/admin/routing', 'wrong-turn-routing');
  const flash = page.locator('#failover tbody tr', {hasText: 'flash'});
  await flash.waitFor();
  assert.match(await flash.textContent(), /^flash主模型冷却中/);
  await visit('/admin/dashboard', 'wrong-turn-home-again');
  await lines.first().waitFor({timeout: 15000});

  // The alert's link opens the provider's form, where the address is mended
  // and checked with the saved key (the key field left empty), then saved.
  await lines.first().getByRole('link', {name: '检查 Provider chat'}).click();
  await page.waitForURL(dash + '/admin/settings#provider=chat');
  await page.locator('#provider-form-title', {hasText: '编辑 Provider：chat'}).waitFor();
  assert.equal(await page.inputValue('#p-openai'), refusing);
  assert.equal(await page.inputValue('#p-key'), '');
  await page.click('#import-verify');
  await page.locator('#probe-results', {hasText: '连接被拒绝 ' + refusing}).waitFor();
  await page.fill('#p-openai', peerUrls.upstream);
  const sent = Number(await askPeers('count'));
  await page.click('#import-verify');
  await page.locator('#probe-results', {hasText: '全部模型检查通过'}).waitFor();
  assert.ok(Number(await askPeers('count')) > sent, 'the check reached the mended address');
  assert.equal(await askPeers('auth'), 'Bearer k-browser-edited');
  await shot('wrong-turn-mend-checked');
  await page.click('#provider-save');
  await page.waitForSelector('#provider-form-message.ok');
  assert.equal(await page.textContent('#provider-form-message'), "Provider 'chat' updated");
  assert.equal(await page.textContent('#probe-results'), '', 'what the checks said before 保存 is gone');
  await until('a call answered at the mended address', async () => (await chat('lu-seeded-token-0123456789ab')) === 200, 20);
  await visit('/admin/dashboard', 'wrong-turn-mended');
  await page.locator('#alerts', {hasText: '没有进行中的故障切换，所有主模型正常。'}).waitFor();
  assert.deepEqual(takeProblems(), []);
});
