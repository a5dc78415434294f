// The gateway and its fake provider for one test file: starts the gateway_env
// runner (a FakeUpstream and Ondova-Pro --server, and a dashboard on
// request), and wraps its control routes and ondova-cli on the gateway's
// data directory. Paths come from LUMARO_GATEWAY_ENV, LUMARO_GATEWAY_BINARY
// and LUMARO_CLI_BINARY, else the sanitized build tree at the source root.
import { execFile, spawn } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import { promisify } from 'node:util';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');

export const KEY = {
  anth: 'lu-anth-000000000001', // Messages entry on a Messages provider (m-anth)
  chat: 'lu-chat-000000000002', // Messages entry on a Chat-only provider (m-chat)
  ds: 'lu-ds-000000000003', // Messages entry on a one-slot model (m-ds)
  paused: 'lu-paused-000000000005',
  oaChat: 'lu-oa-chat-000000000008', // Chat entry on a Chat provider (m-chat)
  oaMain: 'lu-oa-main-000000000009', // Chat entry on a Messages-only provider (m-main)
  oaBoth: 'lu-oa-both-000000000010', // Chat entry on a one-slot model (m-both)
  oaPaused: 'lu-oa-paused-000000000011',
  resp: 'lu-resp-000000000012', // Responses entry on a Responses provider (m-resp)
  respChat: 'lu-resp-chat-000000000015', // Responses entry on a Chat-only provider (m-chat)
  flash: 'lu-flash-000000000016', // Messages entry of the flash tier (the default flash model)
  nobody: 'lu-nobody-000000000000',
};

// The weather tool's input: one city.
export const CITY_SCHEMA = { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] };

// A Responses function tool, as OpenAI's SDK sends it.
export const WEATHER_FUNCTION = {
  type: 'function',
  name: 'get_weather',
  description: 'The weather in a city',
  parameters: CITY_SCHEMA,
  strict: false,
};

// What the fake provider answers when nothing is scripted.
export const CANNED = { text: 'Hello from the fake upstream.', input: 12, output: 7 };

// `options.defaultProvider` false: the volcano section has no address, so
// the default main models are served by no provider. `options.env`: more
// variables of the runner (and the programs its dashboard runs).
export async function startGateway({ defaultProvider = true, env: runnerEnv = {} } = {}) {
  const runner = process.env.LUMARO_GATEWAY_ENV ?? path.join(root, 'build/tests/interop/gateway_env');
  const binary = process.env.LUMARO_GATEWAY_BINARY ?? path.join(root, 'build/src/main/Ondova-Pro');
  const args = defaultProvider ? [binary] : [binary, '--no-default-provider'];
  const child = spawn(runner, args, { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...runnerEnv } });
  const lines = createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => {
      throw new Error(`gateway_env exited with ${code} before it was ready`);
    }),
  ]);
  const urls = JSON.parse(first);

  const control = async (method, route, body) => {
    const res = await fetch(urls.control + route, {
      method,
      headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    if (!res.ok) throw new Error(`control ${method} ${route}: ${res.status}`);
    return res.status === 204 ? null : res.headers.get('content-type')?.includes('json') ? res.json() : res.text();
  };

  const cliBinary = process.env.LUMARO_CLI_BINARY ?? path.join(root, 'build/src/main/ondova-cli');
  const env = {
    url: urls.gateway,
    port: urls.port,
    dataDir: urls.dataDir,
    cliBinary,
    // ondova-cli as an agent named `agentId` (authorised first) runs it on
    // the gateway's data directory and port, with `extraEnv` besides; its
    // parsed --json output.
    async cli(agentId, args, extraEnv = {}) {
      const agents = { agents: { [agentId]: { name: agentId, authorized_at: 1, last_used: 0 } } };
      await writeFile(path.join(urls.dataDir, '.authorized_agents.json'), JSON.stringify(agents));
      const { stdout } = await promisify(execFile)(cliBinary, ['--agent-id', agentId, '--json', ...args], {
        env: { ...process.env, ONDOVA_SERVER_DATA_DIR: urls.dataDir, LU_PORT: String(urls.port), ...extraEnv },
        timeout: 300_000,
      });
      return JSON.parse(stdout);
    },
    upstreamUrl: urls.upstream,
    // What the fake provider received since the last reset, oldest first.
    requests: () => control('GET', '/requests'),
    reset: () => control('POST', '/reset'),
    // Queues the provider's answer to a coming request: {status, json | events, delay, path}.
    push: (reply) => control('POST', '/push', reply),
    // Chat requests are refused, as a thinking model refuses them, when an
    // assistant turn with tool calls lacks its reasoning_content (until the
    // next reset).
    requireReasoning: () => control('POST', '/require-reasoning'),
    // The same, as a Chat provider that signs its reasoning, and refused
    // too when the turn's reasoning_details lack the entry that signs its
    // reasoning_content (its text, and reasoningSignature(text)).
    requireSignedReasoning: () => control('POST', '/require-signed-reasoning'),
    records: () => control('GET', '/records'),
    // A dashboard in the runner over the gateway's database and port that
    // configures the applications of `home` (the one before it stops):
    // {url, token}, the token to send as X-Service-Token.
    dashboard: (home) => control('POST', '/dashboard', { home }),
    log: () => control('GET', '/gateway-log'),
    // The gateway's request records once there are at least `count` (they
    // reach the database on the reporter's next flush).
    async waitForRecords(count, seconds = 10) {
      const deadline = Date.now() + seconds * 1000;
      for (;;) {
        const rows = await env.records();
        if (rows.length >= count || Date.now() > deadline) return rows;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    },
    // The records written by `action`: the rows that appeared after it ran.
    async recordsOf(count, action) {
      const before = (await env.records()).length;
      const result = await action();
      const rows = await env.waitForRecords(before + count);
      return { result, rows: rows.slice(before) };
    },
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await once(child, 'exit');
    },
  };
  return env;
}

// "event: name\ndata: json\n\n", as a provider streams it.
export function sse(event, data) {
  return (event ? `event: ${event}\n` : '') + `data: ${JSON.stringify(data)}\n\n`;
}

// The signature the fake provider's signing model gives its reasoning.
export const reasoningSignature = (text) => `fakesig.${Buffer.from(text, 'utf8').toString('base64')}`;

// One Chat Completions stream chunk of `model` with one choice.
export function chatChunk(delta, finish = null, model = 'm-chat') {
  return { id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 1, model, choices: [{ index: 0, delta, finish_reason: finish }] };
}

// A Chat Completions stream in which the model calls one tool, as OpenAI
// streams it: the call's id and name come first (after `text`, when the
// model says something before it), then its arguments in `pieces`, the
// finish and, when given, a chunk with the usage. A thinking model's
// `reasoning` pieces lead, as reasoning_content deltas.
export function chatToolCallEvents({ id, name, pieces, text = null, usage = null, reasoning = [] }) {
  const head = { index: 0, id, type: 'function', function: { name, arguments: '' } };
  const opening = text === null
    ? [sse('', chatChunk({ role: 'assistant', content: null, tool_calls: [head] }))]
    : [sse('', chatChunk({ role: 'assistant', content: text })), sse('', chatChunk({ tool_calls: [head] }))];
  return [
    ...reasoning.map((piece) => sse('', chatChunk({ content: null, reasoning_content: piece }))),
    ...opening,
    ...pieces.map((piece) => sse('', chatChunk({ tool_calls: [{ index: 0, function: { arguments: piece } }] }))),
    sse('', chatChunk({}, 'tool_calls')),
    ...(usage ? [sse('', { id: 'chatcmpl-1', object: 'chat.completion.chunk', choices: [], usage })] : []),
    'data: [DONE]\n\n',
  ];
}

// The error a call fails with; throws when it succeeds.
export async function failure(promise) {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  throw new Error('the call succeeded but a failure was expected');
}

// Runs each refusal case: {call, Error, status}; the call must fail with that
// SDK error class and status.
export async function expectRefusals(cases) {
  for (const c of cases) {
    const err = await failure(c.call());
    if (!(err instanceof c.Error) || err.status !== c.status) {
      throw new Error(`expected ${c.Error.name} ${c.status}, got ${err.constructor.name} ${err.status}: ${err.message}`);
    }
  }
}
