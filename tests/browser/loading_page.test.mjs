// The tray's loading page in Debian's chromium: opened from a file, it probes
// its target until the target answers and then moves there; a target that
// never answers gets the retry link after 61 probes.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const PAGE_PROGRAM = process.env.LUMARO_LOADING_PAGE || path.join(root, 'build/src/app/app_loading_page');
const CHROMIUM = process.env.LUMARO_CHROMIUM || '/usr/bin/chromium';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let dir, server, port, browser;
const served = [];

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumaro-loading-'));
  server = http.createServer((req, res) => {
    served.push(req.url);
    res.end('<title>dashboard</title>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  port = server.address().port;
  browser = await chromium.launch({executablePath: CHROMIUM, args: ['--no-sandbox']});
});

after(async () => {
  await browser?.close();
  server?.close();
  if (dir) fs.rmSync(dir, {recursive: true, force: true});
});

function pageFile(target) {
  const file = path.join(dir, `page-${Date.now()}.html`);
  fs.writeFileSync(file, execFileSync(PAGE_PROGRAM, [target]));
  return 'file://' + file;
}

test('the page lands on exactly its target once the target answers', async () => {
  // "&" and an encoded "+" in the target: both must reach the server unchanged.
  const target = `http://127.0.0.1:${port}/admin/auth/web-login?session_token=a%2Bb&state=s1`;
  const page = await browser.newPage();
  let probes = 0;
  await page.route(`http://127.0.0.1:${port}/**`, (route) => {
    if (route.request().isNavigationRequest()) return route.continue();
    probes += 1;
    return probes <= 3 ? route.abort() : route.continue();
  });
  await page.goto(pageFile(target));
  await page.waitForURL(target, {timeout: 20000});
  assert.equal(page.url(), target);
  assert.equal(probes, 4);
  assert.ok(served.includes('/admin/auth/web-login?session_token=a%2Bb&state=s1'), served.join(' '));
  await page.close();
});

test('a target that never answers gets the retry link after 61 probes', async () => {
  const target = `http://127.0.0.1:${port}/admin/dashboard?x=1&y=2`;
  const page = await browser.newPage();
  await page.clock.install();
  let probes = 0;
  await page.route(`http://127.0.0.1:${port}/**`, (route) => {
    probes += 1;
    return route.abort();
  });
  await page.goto(pageFile(target));
  const link = page.locator('#hint a');
  for (let i = 0; i < 400 && (await link.count()) === 0; i++) {
    await page.clock.runFor(1500);
    await sleep(20);
  }
  assert.equal(await link.textContent(), '点击重试');
  assert.equal(await link.getAttribute('href'), target);
  assert.equal(await page.locator('#title').textContent(), '启动超时，请手动刷新');
  assert.equal(probes, 61);
  await page.close();
});
