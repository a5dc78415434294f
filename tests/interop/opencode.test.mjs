// The real opencode (its Linux x64 build, pinned in package.json), offline,
// configured by `ondova-cli config setup opencode` with a scripted model: a
// fresh install with no configuration file gets one, opencode then reaches
// the gateway with the entry's key, and the run is verified by opencode's
// own model list. A model that writes only the address, the key and the
// model gets no verified success.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, symlink } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startGateway, CANNED } from './env.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const OPENCODE = path.join(here, 'node_modules/opencode-linux-x64/bin/opencode');
const skip = !existsSync(OPENCODE) && 'opencode has no binary for this platform';

// opencode touches nothing outside the machine: no update check, no model
// catalogue download, no language servers.
const OFFLINE = {
  OPENCODE_DISABLE_AUTOUPDATE: '1',
  OPENCODE_DISABLE_MODELS_FETCH: '1',
  OPENCODE_DISABLE_LSP_DOWNLOAD: '1',
  OPENCODE_DISABLE_DEFAULT_PLUGINS: '1',
  OPENCODE_DISABLE_SHARE: '1',
};

let gw;
let key;
const homes = [];
before(async () => {
  gw = await startGateway();
  // The entry the agent configures: served by the Chat provider.
  const made = await gw.cli('interop', [
    'token', 'create', 'openai', '--id', 'oc', '--routing', 'specific_model', '--provider', 'chat', '--model', 'm-chat',
  ]);
  key = made.api_key;
});
after(async () => {
  await gw?.stop();
  for (const home of homes) await rm(home, { recursive: true, force: true });
});

// A home where opencode is installed (on the search path) and has never
// been configured.
async function freshInstall() {
  const home = await mkdtemp(path.join(os.tmpdir(), 'lumaro-opencode-'));
  homes.push(home);
  await mkdir(path.join(home, 'bin'));
  await mkdir(path.join(home, 'work'));
  await symlink(OPENCODE, path.join(home, 'bin/opencode'));
  const env = { ...OFFLINE, HOME: home, PATH: `${path.join(home, 'bin')}:${process.env.PATH}`, XDG_CONFIG_HOME: '', XDG_DATA_HOME: '', XDG_CACHE_HOME: '', XDG_STATE_HOME: '' };
  return { home, env };
}

// The configuration model's answers, in the Messages shape of the
// gateway_env's pro model (m-main at a Messages provider).
const message = (content, stop) => ({
  path: '/v1/messages',
  json: { id: 'msg_1', type: 'message', role: 'assistant', model: 'm-main', content, stop_reason: stop, usage: { input_tokens: 1, output_tokens: 1 } },
});
const toolUse = (id, name, input) => message([{ type: 'tool_use', id, name, input }], 'tool_use');
const finalAnswer = () => message([{ type: 'text', text: '```json\n{"success": true, "changes": ["opencode.json"], "verification": true}\n```' }], 'end_turn');

async function configure(env, updates) {
  await gw.reset();
  await gw.push(toolUse('t1', 'cli_which', { name: 'opencode' }));
  await gw.push(toolUse('t2', 'write_json', { path: '~/.config/opencode/opencode.json', updates }));
  await gw.push(finalAnswer());
  return gw.cli('interop', ['config', 'setup', 'opencode', '--entry-id', 'oc'], {
    ...env,
    // The registry is never asked: the built-in catalogue and prompt serve.
    LU_REGISTRY_URL: 'http://127.0.0.1:9',
    LU_WEB_URL: 'http://127.0.0.1:9',
  });
}

function opencode(env, cwd, args) {
  return new Promise((resolve, reject) => {
    const child = execFile(OPENCODE, args, { cwd, env, timeout: 180_000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`opencode failed (${err.code ?? err.signal}): ${stderr}\n${stdout}`));
      else resolve(stdout);
    });
    child.stdin.end();
  });
}

test('opencode: a fresh install configured by the agent reaches the gateway', { skip }, async () => {
  const { home, env } = await freshInstall();
  const base = `${gw.url}/v1`;
  const result = await configure(env, {
    'provider.ondova.npm': '@ai-sdk/openai-compatible',
    'provider.ondova.name': 'Ondova',
    'provider.ondova.options.baseURL': base,
    'provider.ondova.options.apiKey': '<<ONDOVA_API_KEY>>',
    'provider.ondova.models': { 'ondova-auto': { name: 'Ondova Auto' } },
    model: 'ondova/ondova-auto',
    small_model: 'ondova/ondova-auto',
  });
  assert.equal(result.success, true, JSON.stringify(result));
  assert.equal(result.verification, true, JSON.stringify(result));
  assert.deepEqual(result.warnings, []);
  const written = JSON.parse(await readFile(path.join(home, '.config/opencode/opencode.json'), 'utf8'));
  assert.equal(written.provider.ondova.options.apiKey, key);

  await gw.reset();
  const out = await opencode(env, path.join(home, 'work'), ['run', 'Say hello to the test.']);
  assert.match(out, new RegExp(CANNED.text));
  const sent = await gw.requests();
  assert.ok(sent.length >= 1, JSON.stringify(sent));
  for (const request of sent) {
    assert.equal(request.path, '/chat/completions');
    assert.equal(request.headers.authorization, 'Bearer k-chat');
    assert.equal(request.body.model, 'm-chat');
  }
  // The gateway took opencode's requests under the entry's key.
  const rows = await gw.waitForRecords(sent.length);
  assert.ok(rows.some((row) => row.entry_id === 'oc'), JSON.stringify(rows));
});

test('opencode: a run that writes only the address, the key and the model is not verified', { skip }, async () => {
  const { env } = await freshInstall();
  const result = await configure(env, {
    'provider.ondova.options.baseURL': `${gw.url}/v1`,
    'provider.ondova.options.apiKey': '<<ONDOVA_API_KEY>>',
    model: 'ondova/ondova-auto',
  });
  assert.equal(result.verification, false, JSON.stringify(result));
  const warnings = result.warnings.join('\n');
  for (const named of ['provider.ondova.npm', 'provider.ondova.models', 'small_model', 'opencode models 的输出中没有 ondova/ondova-auto']) {
    assert.ok(warnings.includes(named), `${named} in ${warnings}`);
  }
});
