// The real Codex (pinned in package.json), offline, configured by
// `ondova-cli config setup codex-cli` with a scripted model: the run makes a
// responses token, Codex then reaches the gateway with it from the files the
// agent wrote (no variable of the shell, no login), and `config status`
// names only apps `config list` lists, with cures that run as printed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, symlink } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { startGateway, CANNED } from './env.mjs';
import { CODEX, OFFLINE, codexExec, scriptSetup, skip } from './codex_home.mjs';

let gw;
let home;
let env;
before(async () => {
  gw = await startGateway();
  // Codex and ondova-cli installed on the search path of a home of their own.
  home = await mkdtemp(path.join(os.tmpdir(), 'lumaro-codex-setup-'));
  await mkdir(path.join(home, 'bin'));
  await mkdir(path.join(home, 'work'));
  await symlink(CODEX, path.join(home, 'bin/codex'));
  await symlink(gw.cliBinary, path.join(home, 'bin/ondova-cli'));
  env = { HOME: home, PATH: `${path.join(home, 'bin')}:${path.dirname(process.execPath)}:/usr/bin:/bin`, ...OFFLINE };
});
after(async () => {
  await gw?.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

// ondova-cli's text output and exit status; `command` goes to the shell as a
// user pastes it.
function shell(command, extra = {}) {
  return new Promise((resolve) => {
    const child = execFile('/bin/sh', ['-c', command], {
      env: { ...env, ONDOVA_SERVER_DATA_DIR: gw.dataDir, LU_PORT: String(gw.port), ...extra },
      timeout: 300_000,
    }, (err, stdout, stderr) => resolve({ code: err ? err.code ?? err.signal : 0, out: stdout, err: stderr }));
    child.stdin.end();
  });
}

test('Codex: configured by `config setup codex-cli`, it reaches the gateway with a responses token', { skip }, async () => {
  await scriptSetup(gw, gw.port);
  const result = await gw.cli('interop', ['config', 'setup', 'codex-cli'], env);
  assert.equal(result.success, true, JSON.stringify(result));
  assert.deepEqual(result.warnings, []);
  const tokens = await gw.cli('interop', ['token', 'list']);
  const made = tokens.find((t) => t.entry_id === result.entry_id || t.id === result.entry_id);
  assert.ok(made, JSON.stringify(tokens));
  assert.equal(made.protocol, 'responses');
  const dotenv = await readFile(path.join(home, '.codex/.env'), 'utf8');
  assert.match(dotenv, /^KATO_CODEX_API_KEY=lu-/m);
  // The gateway_env's default models have no Responses address: the token
  // goes to the Responses provider instead.
  await gw.cli('interop', ['token', 'update', result.entry_id, '--routing', 'specific_model', '--provider', 'resp', '--model', 'm-resp']);

  await gw.reset();
  const run = await codexExec(home, env.PATH, 'Say hello to the test.');
  assert.equal(run.code, 0, run.out);
  assert.equal(run.last, CANNED.text);
  const sent = await gw.requests();
  assert.ok(sent.length >= 1, JSON.stringify(sent));
  for (const request of sent) {
    assert.equal(request.path, '/v1/responses');
    assert.equal(request.headers.authorization, 'Bearer k-resp');
  }
  const rows = await gw.waitForRecords(1);
  assert.ok(rows.some((row) => row.entry_id === result.entry_id && row.protocol === 'responses'), JSON.stringify(rows));
});

test('config status names only apps config list lists, and its cure for Codex runs as printed', { skip }, async () => {
  // Codex configured at this gateway, which then moves one port on.
  await scriptSetup(gw, gw.port);
  assert.equal((await gw.cli('interop', ['config', 'setup', 'codex-cli'], env)).success, true);
  const moved = { LU_PORT: String(gw.port + 1) };
  const listed = (await gw.cli('interop', ['config', 'list'], { ...env, ...moved })).map((row) => row.id);
  const named = (await gw.cli('interop', ['config', 'status'], { ...env, ...moved })).map((row) => row.app_id);
  for (const id of named) assert.ok(listed.includes(id), `${id} in ${listed}`);
  assert.ok(listed.includes('codex-cli'), listed.join(', '));

  const status = await shell('ondova-cli --agent-id interop config status', moved);
  assert.equal(status.code, 0, status.err);
  const line = status.out.split('\n').find((l) => l.startsWith('codex-cli：'));
  assert.ok(line, status.out);
  const [, cure] = line.split('，或运行 ');
  assert.ok(cure?.startsWith('ondova-cli '), line);

  await scriptSetup(gw, gw.port + 1);
  const cured = await shell(cure, moved);
  assert.equal(cured.code, 0, cured.out + cured.err);
  assert.match(cured.out, /✅ 配置完成: codex-cli/);
  const after = await shell('ondova-cli --agent-id interop config status', moved);
  assert.ok(!after.out.includes('codex-cli：'), after.out);
});
