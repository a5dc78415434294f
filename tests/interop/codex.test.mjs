// The real Codex (pinned in package.json) in exec mode, offline, through a
// Responses entry pinned to a thinking Chat-only provider that refuses a
// tool turn without the reasoning_content it gave: Codex runs two commands
// the provider asks for and finishes, every turn sent back with its
// reasoning. Codex reads only the configuration written here (its home is a
// temporary folder) and reaches nothing but the gateway.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startGateway, KEY, sse, chatChunk, chatToolCallEvents } from './env.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const CODEX = path.join(here, 'node_modules/@openai/codex/bin/codex.js');
// The native binary of this platform, which npm installs beside it.
const native = path.join(here, `node_modules/@openai/codex-${process.platform}-${process.arch}`);
const FINAL = 'Both commands ran.';

let gw;
let home;
before(async () => {
  gw = await startGateway();
  home = await mkdtemp(path.join(os.tmpdir(), 'lumaro-codex-'));
});
after(async () => {
  await gw?.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

// Codex in exec mode with the gateway as its one model provider (the
// Responses protocol, the entry's key from the environment), in a work
// folder of its own; no retries unless `retries` (then Codex's own). Its
// exit code, error output and last message.
async function codex(prompt, { retries = false } = {}) {
  const codexHome = path.join(home, 'codex-home');
  const work = path.join(home, 'work');
  await mkdir(codexHome, { recursive: true });
  await mkdir(work, { recursive: true });
  await writeFile(
    path.join(codexHome, 'config.toml'),
    [
      'model = "m-chat"',
      'model_provider = "lumaro"',
      '[model_providers.lumaro]',
      'name = "Lumaro"',
      `base_url = "${gw.url}/v1"`,
      'wire_api = "responses"',
      'env_key = "LUMARO_TEST_KEY"',
      ...(retries ? [] : ['request_max_retries = 0', 'stream_max_retries = 0']),
      '',
    ].join('\n'),
  );
  const last = path.join(home, 'last.txt');
  await rm(last, { force: true });
  const { code, stderr } = await new Promise((resolve) => {
    const child = execFile(
      process.execPath,
      [CODEX, 'exec', '--skip-git-repo-check', '--ephemeral', '--dangerously-bypass-approvals-and-sandbox',
        '--color', 'never', '-o', last, prompt],
      {
        cwd: work,
        timeout: 180_000,
        env: { PATH: process.env.PATH, HOME: home, CODEX_HOME: codexHome, LUMARO_TEST_KEY: KEY.respChat },
      },
      (err, stdout, stderr) => resolve({ code: err ? err.code ?? err.signal : 0, stderr: `${stderr}\n${stdout}` }),
    );
    child.stdin.end();
  });
  const message = existsSync(last) ? (await readFile(last, 'utf8')).trim() : '';
  return { code, stderr, last: message };
}

// A thinking model's answer in text, after its reasoning.
function chatTextEvents(reasoning, text) {
  return [
    sse('', chatChunk({ role: 'assistant', content: null, reasoning_content: reasoning })),
    sse('', chatChunk({ content: text })),
    sse('', chatChunk({}, 'stop')),
    sse('', { id: 'chatcmpl-1', object: 'chat.completion.chunk', choices: [], usage: { prompt_tokens: 900, completion_tokens: 9, total_tokens: 909 } }),
    'data: [DONE]\n\n',
  ];
}

test('Codex: two tool turns through a thinking Chat-only provider', { skip: !existsSync(native) && 'Codex has no binary for this platform' }, async () => {
  await gw.reset();
  await gw.requireReasoning();
  const usage = { prompt_tokens: 900, completion_tokens: 20, total_tokens: 920 };
  const turns = [
    ['First I list the marker.', 'call_cx1', 'echo CODEX-ONE'],
    ['Now the second marker.', 'call_cx2', 'echo CODEX-TWO'],
  ];
  for (const [thought, id, cmd] of turns) {
    await gw.push({
      path: '/chat/completions',
      events: chatToolCallEvents({ id, name: 'exec_command', pieces: [JSON.stringify({ cmd })], reasoning: [thought], usage }),
    });
  }
  await gw.push({ path: '/chat/completions', events: chatTextEvents('Both are done.', FINAL) });

  const run = await codex('Run the two marker commands, then say so.');

  assert.equal(run.code, 0, run.stderr);
  assert.equal(run.last, FINAL);
  const sent = await gw.requests();
  assert.equal(sent.length, 3, JSON.stringify(sent.map((r) => r.path)));
  for (const request of sent) {
    assert.equal(request.path, '/chat/completions');
    assert.equal(request.headers.authorization, 'Bearer k-chat');
    assert.ok(request.body.tools.some((t) => t.function.name === 'exec_command'));
  }
  // Its web search is the provider's own tool, which a Chat provider lacks.
  assert.match(await gw.log(), /Tool 'web_search' left out for m-chat@chat/);
  // Each tool turn went back with its reasoning and the command's output.
  for (let i = 1; i < sent.length; ++i) {
    const messages = sent[i].body.messages;
    const asked = messages.filter((m) => m.role === 'assistant' && m.tool_calls);
    assert.deepEqual(
      asked.map((m) => [m.tool_calls[0].id, m.reasoning_content]),
      turns.slice(0, i).map(([thought, id]) => [id, thought]),
    );
    const outputs = messages.filter((m) => m.role === 'tool').map((m) => m.content);
    assert.equal(outputs.length, i);
    assert.match(outputs[0], /CODEX-ONE/);
    if (i === 2) assert.match(outputs[1], /CODEX-TWO/);
  }
});

// A thinking provider that says something while a call's arguments stream:
// the gateway gives Codex the call, then the text, and Codex sends them back
// in that order; the provider, which refuses anything between a turn's calls
// and their results, must still get one assistant turn with its reasoning,
// its text and its call, the command's output right after it.
test('Codex: text said inside a call goes back as one turn', { skip: !existsSync(native) && 'Codex has no binary for this platform' }, async () => {
  await gw.reset();
  await gw.requireReasoning();
  const args = JSON.stringify({ cmd: 'echo CODEX-INSIDE' });
  const cut = args.indexOf('echo');
  const call = (arguments_, head = {}) => sse('', chatChunk({ tool_calls: [{ index: 0, ...head, function: { arguments: arguments_, ...head.function } }] }));
  await gw.push({
    path: '/chat/completions',
    events: [
      sse('', chatChunk({ role: 'assistant', content: null, reasoning_content: 'I look first.' })),
      call('', { id: 'call_cx4', type: 'function', function: { name: 'exec_command' } }),
      call(args.slice(0, cut)),
      sse('', chatChunk({ content: 'Reading the marker.' })),
      call(args.slice(cut)),
      sse('', chatChunk({}, 'tool_calls')),
      'data: [DONE]\n\n',
    ],
  });
  await gw.push({ path: '/chat/completions', events: chatTextEvents('Done.', FINAL) });

  const run = await codex('Run the marker command, then say so.');

  assert.equal(run.code, 0, run.stderr);
  assert.equal(run.last, FINAL);
  const sent = await gw.requests();
  assert.equal(sent.length, 2, JSON.stringify(sent.map((r) => r.path)));
  const messages = sent[1].body.messages;
  const turn = messages.findIndex((m) => m.role === 'assistant' && m.tool_calls);
  assert.ok(turn >= 0, JSON.stringify(messages));
  assert.equal(messages[turn].reasoning_content, 'I look first.');
  assert.equal(messages[turn].content, 'Reading the marker.');
  assert.deepEqual(messages[turn].tool_calls.map((c) => [c.id, JSON.parse(c.function.arguments).cmd]), [['call_cx4', 'echo CODEX-INSIDE']]);
  assert.equal(messages[turn + 1].role, 'tool');
  assert.match(messages[turn + 1].content, /CODEX-INSIDE/);
});

// A turn the provider refuses fails the run at once with the provider's own
// words: Codex does not take it for a dropped connection and retry.
test('Codex: a refused turn is not retried', { skip: !existsSync(native) && 'Codex has no binary for this platform' }, async () => {
  await gw.reset();
  await gw.requireReasoning();
  // The first answer calls a tool without reasoning; the provider then
  // refuses the tool turn as it came back.
  await gw.push({
    path: '/chat/completions',
    events: chatToolCallEvents({ id: 'call_cx3', name: 'exec_command', pieces: [JSON.stringify({ cmd: 'echo CODEX-THREE' })] }),
  });

  const run = await codex('Run the marker command.', { retries: true });

  assert.notEqual(run.code, 0);
  assert.match(run.stderr, /reasoning_content.*must be passed back/);
  assert.doesNotMatch(run.stderr, /Reconnecting/);
  assert.equal((await gw.requests()).length, 2);
});
