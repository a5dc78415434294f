// The real Claude Code (pinned in package.json) in print mode, offline,
// through a Messages entry pinned to a Chat-only provider: the provider asks
// for the Read tool, Claude Code runs it, and its next request reaches the
// provider with the tool call and the file's text as the tool's output.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startGateway, KEY, CANNED, chatToolCallEvents } from './env.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const CLAUDE = path.join(here, 'node_modules/@anthropic-ai/claude-code/bin/claude.exe');
const MARKER = 'MARKER-59 the file says hello';

let gw;
let home;
before(async () => {
  gw = await startGateway();
  home = await mkdtemp(path.join(os.tmpdir(), 'lumaro-claude-code-'));
});
after(async () => {
  await gw?.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

// Claude Code in print mode with the gateway as its API, nothing else
// reachable and nothing of the machine's own configuration read; its JSON
// result.
function claude(prompt, args) {
  return new Promise((resolve, reject) => {
    const child = execFile(
      CLAUDE,
      ['-p', prompt, '--output-format', 'json', ...args],
      {
        cwd: home,
        timeout: 180_000,
        env: {
          PATH: process.env.PATH,
          HOME: home,
          ANTHROPIC_BASE_URL: gw.url,
          ANTHROPIC_API_KEY: KEY.chat,
          DISABLE_TELEMETRY: '1',
          DISABLE_AUTOUPDATER: '1',
          DISABLE_ERROR_REPORTING: '1',
          CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
        },
      },
      (err, stdout, stderr) => {
        if (err) reject(new Error(`claude failed (${err.code ?? err.signal}): ${stderr}\n${stdout}`));
        else resolve(JSON.parse(stdout));
      },
    );
    child.stdin.end();
  });
}

test('Claude Code: its tool turn reaches a Chat-only provider with the tool output', { skip: !existsSync(CLAUDE) && 'Claude Code has no binary for this platform' }, async () => {
  const file = path.join(home, 'notes.txt');
  await writeFile(file, `${MARKER}\n`);
  await gw.reset();
  // The provider asks for the file; its second answer is the canned text.
  await gw.push({
    path: '/chat/completions',
    events: chatToolCallEvents({
      id: 'call_cc1', name: 'Read', pieces: [JSON.stringify({ file_path: file })], text: 'Reading it.',
      usage: { prompt_tokens: 900, completion_tokens: 20, total_tokens: 920 },
    }),
  });

  const result = await claude('What does notes.txt say?', ['--allowedTools', 'Read']);

  assert.equal(result.is_error, false, JSON.stringify(result));
  assert.equal(result.result, CANNED.text);
  const sent = await gw.requests();
  assert.equal(sent.length, 2, JSON.stringify(sent.map((r) => r.path)));
  for (const request of sent) {
    assert.equal(request.path, '/chat/completions');
    assert.equal(request.headers.authorization, 'Bearer k-chat');
    // Members only Messages knows stay behind.
    for (const member of ['thinking', 'context_management', 'metadata', 'output_config', 'top_k']) {
      assert.equal(member in request.body, false, member);
    }
  }
  const turns = sent[1].body.messages;
  const asked = turns.findIndex((m) => m.role === 'assistant' && m.tool_calls);
  assert.notEqual(asked, -1, JSON.stringify(turns));
  assert.deepEqual(
    turns[asked].tool_calls.map((c) => [c.id, c.function.name, JSON.parse(c.function.arguments).file_path]),
    [['call_cc1', 'Read', file]],
  );
  const output = turns[asked + 1];
  assert.deepEqual([output.role, output.tool_call_id], ['tool', 'call_cc1']);
  assert.match(output.content, new RegExp(MARKER));
});
