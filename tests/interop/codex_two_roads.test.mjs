// The real Codex (pinned in package.json), offline, configured for the
// gateway by both roads in turn: `ondova-cli config setup codex-cli` (with a
// scripted configuration model) and the dashboard's 应用配置 (its HTTP API,
// the dashboard running in the gateway_env runner). Whichever road came
// last, Codex sends that road's token: also once the other road's token is
// deleted, and also when the shell holds the variables of the environment
// file the dashboard's answer says to source.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, symlink } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { startGateway, CANNED } from './env.mjs';
import { CODEX, OFFLINE, codexExec, scriptSetup, skip } from './codex_home.mjs';

let gw;
const homes = [];
before(async () => {
  // The programs the dashboard runs (Codex for its check) get a home of
  // their own too, never the user's.
  const runnerHome = await mkdtemp(path.join(os.tmpdir(), 'lumaro-codex-runner-'));
  homes.push(runnerHome);
  gw = await startGateway({ env: { HOME: runnerHome } });
});
after(async () => {
  await gw?.stop();
  for (const home of homes) await rm(home, { recursive: true, force: true });
});

// A home of its own with Codex and ondova-cli in ~/.local/bin, a folder
// where the dashboard looks for an application's program too; the
// environment ondova-cli runs with there.
async function makeHome() {
  const home = await mkdtemp(path.join(os.tmpdir(), 'lumaro-codex-roads-'));
  homes.push(home);
  const bin = path.join(home, '.local/bin');
  await mkdir(bin, { recursive: true });
  await mkdir(path.join(home, 'work'));
  await symlink(CODEX, path.join(bin, 'codex'));
  await symlink(gw.cliBinary, path.join(bin, 'ondova-cli'));
  return { home, env: { HOME: home, PATH: `${bin}:${path.dirname(process.execPath)}:/usr/bin:/bin`, ...OFFLINE } };
}

// A new responses token, routed to the Responses provider (the gateway_env's
// default models have no Responses address).
async function responsesToken(name) {
  const made = await gw.cli('interop', ['token', 'create', 'responses', '--name', name]);
  await route(made.entry_id);
  return made;
}

const route = (id) => gw.cli('interop', ['token', 'update', id, '--routing', 'specific_model', '--provider', 'resp', '--model', 'm-resp']);

// 应用 on the dashboard's 应用配置: its answer.
async function applyOnDashboard(dashboard, entryId) {
  const res = await fetch(`${dashboard.url}/admin/config-apps/codex-cli/apply`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-service-token': dashboard.token },
    body: JSON.stringify({ entry_id: entryId }),
  });
  assert.equal(res.status, 200, await res.clone().text());
  return res.json();
}

// The file the answer's restart message says to source.
function sourcedFile(applied) {
  const [, file] = /source (\S+?)，/.exec(applied.restart_message ?? '') ?? [];
  assert.ok(file, JSON.stringify(applied));
  return file;
}

// `token delete` confirms at a terminal: `script` gives it one, and the answer.
function deleteToken(id, env) {
  const command = [gw.cliBinary, '--agent-id', 'interop', 'token', 'delete', id].map((w) => `'${w}'`).join(' ');
  return new Promise((resolve, reject) => {
    const child = execFile('script', ['-qec', command, '/dev/null'], {
      env: { ...env, ONDOVA_SERVER_DATA_DIR: gw.dataDir, LU_PORT: String(gw.port) },
      timeout: 60_000,
    }, (err, stdout) => (err ? reject(new Error(`${err.message}\n${stdout}`)) : resolve(stdout)));
    child.stdin.end('y\n');
  });
}

// Codex started as the dashboard says (its environment file sourced) and
// with no variable at all answers through the gateway, which records
// `entryId` for it and none of `gone`.
async function expectCodexSends(home, env, entryId, gone, sourced) {
  for (const how of [{ sourced }, {}]) {
    await gw.reset();
    const { result: run, rows } = await gw.recordsOf(1, () => codexExec(home, env.PATH, 'Say hello to the test.', how));
    assert.equal(run.code, 0, run.out);
    assert.equal(run.last, CANNED.text);
    assert.ok(rows.some((row) => row.entry_id === entryId), JSON.stringify(rows));
    for (const row of rows) assert.ok(!gone.includes(row.entry_id), JSON.stringify(rows));
    const sent = await gw.requests();
    assert.ok(sent.length >= 1 && sent.every((request) => request.headers.authorization === 'Bearer k-resp'), JSON.stringify(sent));
  }
}

test('after `config setup`, 应用配置 hands Codex its token, which stays when the setup\'s token is deleted', { skip }, async () => {
  const { home, env } = await makeHome();
  await scriptSetup(gw, gw.port);
  const setup = await gw.cli('interop', ['config', 'setup', 'codex-cli'], env);
  assert.equal(setup.success, true, JSON.stringify(setup));
  const b = await responsesToken('codex-dashboard');
  const dashboard = await gw.dashboard(home);
  const applied = await applyOnDashboard(dashboard, b.entry_id);
  assert.equal(applied.success, true, JSON.stringify(applied));
  assert.equal(applied.verification, true, JSON.stringify(applied));
  assert.equal(await readFile(path.join(home, '.codex/.env'), 'utf8'), `KATO_CODEX_API_KEY=${b.api_key}\n`);

  await deleteToken(setup.entry_id, env);
  await expectCodexSends(home, env, b.entry_id, [setup.entry_id], sourcedFile(applied));
});

test('after 应用配置, `config setup --entry-id` hands Codex its token, which stays when the dashboard\'s token is deleted', { skip }, async () => {
  const { home, env } = await makeHome();
  const b = await responsesToken('codex-dashboard');
  const dashboard = await gw.dashboard(home);
  const applied = await applyOnDashboard(dashboard, b.entry_id);
  assert.equal(applied.success, true, JSON.stringify(applied));
  assert.equal(applied.verification, true, JSON.stringify(applied));

  const c = await responsesToken('codex-setup');
  await scriptSetup(gw, gw.port);
  const setup = await gw.cli('interop', ['config', 'setup', 'codex-cli', '--entry-id', c.entry_id], env);
  assert.equal(setup.success, true, JSON.stringify(setup));
  assert.equal(setup.entry_id, c.entry_id);

  await deleteToken(b.entry_id, env);
  // The sourced file still names the deleted token: the .env wins over it.
  await expectCodexSends(home, env, c.entry_id, [b.entry_id], sourcedFile(applied));
});
