// Anthropic's SDK against the Messages front end: the current line (key as a
// Bearer token) and the last 0.x line (key in x-api-key), each in one piece,
// streamed through the SDK's own stream helper, a tool-use round trip,
// count_tokens and the SDK's error classes for the gateway's refusals.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import AnthropicCurrent from '@anthropic-ai/sdk';
import AnthropicZero from 'anthropic-sdk-0';
import { startGateway, KEY, CANNED, sse, failure, expectRefusals } from './env.mjs';

let gw;
before(async () => {
  gw = await startGateway();
});
after(async () => {
  await gw?.stop();
});

const LINES = [
  { name: 'current SDK (Bearer)', Anthropic: AnthropicCurrent, sendsKeyIn: 'authorization' },
  { name: '0.x SDK (x-api-key)', Anthropic: AnthropicZero, sendsKeyIn: 'x-api-key' },
];

// A client whose requests' headers are kept, to see how the SDK sent its key.
function client(line, key) {
  const sent = [];
  const anthropic = new line.Anthropic({
    apiKey: key,
    baseURL: gw.url,
    maxRetries: 0,
    fetch: (url, init) => {
      sent.push(new Headers(init?.headers));
      return fetch(url, init);
    },
  });
  return { anthropic, sent };
}

const ask = (extra = {}) => ({
  model: 'claude-whatever',
  max_tokens: 64,
  messages: [{ role: 'user', content: 'Say hello to the test.' }],
  ...extra,
});

const WEATHER_TOOL = {
  name: 'get_weather',
  description: 'The weather in a city',
  input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
};

// A provider's streamed tool call, its input cut across two deltas.
function toolUseEvents(model) {
  return [
    sse('message_start', {
      type: 'message_start',
      message: {
        id: 'msg_tool_1', type: 'message', role: 'assistant', model, content: [],
        stop_reason: null, stop_sequence: null, usage: { input_tokens: 30, output_tokens: 1 },
      },
    }),
    sse('content_block_start', {
      type: 'content_block_start', index: 0,
      content_block: { type: 'tool_use', id: 'toolu_01', name: 'get_weather', input: {} },
    }),
    sse('content_block_delta', {
      type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: '{"city": "Pa' },
    }),
    sse('content_block_delta', {
      type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: 'ris"}' },
    }),
    sse('content_block_stop', { type: 'content_block_stop', index: 0 }),
    sse('message_delta', {
      type: 'message_delta', delta: { stop_reason: 'tool_use', stop_sequence: null }, usage: { output_tokens: 9 },
    }),
    sse('message_stop', { type: 'message_stop' }),
  ];
}

for (const line of LINES) {
  describe(line.name, () => {
    test('one piece: the answer, the provider request and the record', async () => {
      await gw.reset();
      const { anthropic, sent } = client(line, KEY.anth);
      const { result: message, rows } = await gw.recordsOf(1, () => anthropic.messages.create(ask()));

      assert.match(sent[0].get(line.sendsKeyIn), new RegExp(KEY.anth));
      assert.equal(message.content[0].text, CANNED.text);
      assert.equal(message.stop_reason, 'end_turn');
      assert.deepEqual([message.usage.input_tokens, message.usage.output_tokens], [CANNED.input, CANNED.output]);

      const [upstream] = await gw.requests();
      assert.equal(upstream.path, '/v1/messages');
      assert.equal(upstream.headers['x-api-key'], 'k-anth');
      assert.equal(upstream.body.model, 'm-anth');
      assert.deepEqual(upstream.body.messages, ask().messages);

      assert.equal(rows.length, 1);
      assert.deepEqual(
        [rows[0].status, rows[0].entry_id, rows[0].provider, rows[0].target_model],
        ['success', 'e-anth', 'anth', 'm-anth'],
      );
      assert.deepEqual([rows[0].input_tokens, rows[0].output_tokens], [CANNED.input, CANNED.output]);
    });

    test('streamed: the stream helper assembles the final message', async () => {
      await gw.reset();
      const { anthropic } = client(line, KEY.anth);
      let text = '';
      const { result: message, rows } = await gw.recordsOf(1, async () => {
        const stream = anthropic.messages.stream(ask());
        stream.on('text', (piece) => {
          text += piece;
        });
        return stream.finalMessage();
      });

      assert.equal(text, CANNED.text);
      assert.equal(message.content[0].text, CANNED.text);
      assert.equal(message.usage.output_tokens, CANNED.output);
      const [upstream] = await gw.requests();
      assert.equal(upstream.body.stream, true);
      assert.equal(upstream.body.model, 'm-anth');
      assert.deepEqual([rows[0].status, rows[0].output_tokens], ['success', CANNED.output]);
    });

    test('tool use round trip: a streamed tool call, then its result', async () => {
      await gw.reset();
      await gw.push({ events: toolUseEvents('m-anth'), path: '/v1/messages' });
      const { anthropic } = client(line, KEY.anth);
      const first = ask({ tools: [WEATHER_TOOL], messages: [{ role: 'user', content: 'Weather in Paris?' }] });

      const { result: answer, rows } = await gw.recordsOf(2, async () => {
        const call = await anthropic.messages.stream(first).finalMessage();
        assert.equal(call.stop_reason, 'tool_use');
        const [use] = call.content;
        assert.deepEqual([use.type, use.id, use.name, use.input], ['tool_use', 'toolu_01', 'get_weather', { city: 'Paris' }]);
        return anthropic.messages.create({
          ...first,
          messages: [
            ...first.messages,
            { role: 'assistant', content: call.content },
            { role: 'user', content: [{ type: 'tool_result', tool_use_id: use.id, content: '18 C, clear' }] },
          ],
        });
      });

      assert.equal(answer.content[0].text, CANNED.text);
      const [call, result] = await gw.requests();
      assert.deepEqual(call.body.tools, [WEATHER_TOOL]);
      assert.deepEqual(result.body.messages[1].content, [
        { type: 'tool_use', id: 'toolu_01', name: 'get_weather', input: { city: 'Paris' } },
      ]);
      assert.deepEqual(result.body.messages[2].content, [
        { type: 'tool_result', tool_use_id: 'toolu_01', content: '18 C, clear' },
      ]);
      assert.deepEqual(rows.map((r) => [r.status, r.output_tokens]), [['success', 9], ['success', CANNED.output]]);
    });

    test('a Chat-only provider: its reasoning, the model list and its errors as the SDK reads them', async () => {
      await gw.reset();
      const chunk = (delta, finish = null) => ({
        id: 'c1', object: 'chat.completion.chunk', created: 1, model: 'm-chat',
        choices: [{ index: 0, delta, finish_reason: finish }],
      });
      await gw.push({
        path: '/chat/completions',
        events: [
          sse(null, chunk({ role: 'assistant', content: null, reasoning_content: 'Hello is' })),
          sse(null, chunk({ content: null, reasoning_content: ' polite.' })),
          sse(null, chunk({ content: 'Hello!' })),
          sse(null, chunk({}, 'stop')),
          sse(null, { id: 'c1', object: 'chat.completion.chunk', choices: [], usage: { prompt_tokens: 20, completion_tokens: 9, total_tokens: 29 } }),
          'data: [DONE]\n\n',
        ],
      });
      const { anthropic } = client(line, KEY.chat);
      const before = (await gw.records()).length;
      const thinking = ask({ max_tokens: 2048, thinking: { type: 'enabled', budget_tokens: 1024 } });
      const message = await anthropic.messages.stream(thinking).finalMessage();
      assert.deepEqual(message.content.map((b) => b.type), ['thinking', 'text']);
      assert.equal(message.content[0].thinking, 'Hello is polite.');
      assert.equal(message.content[1].text, 'Hello!');
      assert.match(message.id, /^msg_/);
      assert.equal(message.usage.output_tokens, 9);

      const models = [];
      for await (const model of anthropic.models.list()) models.push(model);
      assert.ok(models.length > 0);
      for (const model of models) {
        assert.deepEqual([model.type, typeof model.display_name, typeof model.created_at], ['model', 'string', 'string']);
      }

      await gw.push({
        path: '/chat/completions',
        status: 429,
        json: { error: { message: 'You exceeded your current quota.', type: 'insufficient_quota', code: 'insufficient_quota' } },
      });
      const err = await failure(anthropic.messages.create(ask()));
      assert.ok(err instanceof line.Anthropic.RateLimitError, err.constructor.name);
      assert.deepEqual(err.error, { type: 'error', error: { type: 'insufficient_quota', message: 'You exceeded your current quota.' } });
      // The answer and the error are recorded; the model list is not.
      const rows = (await gw.waitForRecords(before + 2)).slice(before);
      assert.deepEqual(rows.map((r) => [r.status, r.error_type]), [['success', ''], ['error', 'http_429']]);
    });

    test('count_tokens is forwarded and writes no record', async () => {
      await gw.reset();
      await gw.push({ json: { input_tokens: 42 }, path: '/v1/messages/count_tokens' });
      const { anthropic } = client(line, KEY.anth);
      const before = (await gw.records()).length;
      const counted = await anthropic.messages.countTokens({ model: 'claude-whatever', messages: ask().messages });

      assert.equal(counted.input_tokens, 42);
      const [upstream] = await gw.requests();
      assert.equal(upstream.path, '/v1/messages/count_tokens');
      assert.deepEqual(upstream.body.messages, ask().messages);
      // A record would have been flushed by the time a later one is.
      await anthropic.messages.create(ask());
      assert.equal((await gw.waitForRecords(before + 1)).length, before + 1);
    });

    test('refusals surface as the SDK error classes', async () => {
      await gw.reset();
      const refuse = (key) => () => client(line, key).anthropic.messages.create(ask());
      await expectRefusals([
        { call: refuse(KEY.nobody), Error: line.Anthropic.AuthenticationError, status: 401 },
        { call: refuse(KEY.paused), Error: line.Anthropic.PermissionDeniedError, status: 403 },
      ]);
      assert.deepEqual(await gw.requests(), []);
    });

    test('a queue time-out is a 503 InternalServerError with a timeout record', async () => {
      await gw.reset();
      // The model's one slot is held by a slow answer for longer than the queue waits.
      await gw.push({ delay: 2.5, path: '/v1/messages' });
      const { anthropic } = client(line, KEY.ds);
      const before = (await gw.records()).length;
      const holding = anthropic.messages.create(ask());
      while ((await gw.requests()).length === 0) await new Promise((r) => setTimeout(r, 20));

      const err = await failure(anthropic.messages.create(ask()));
      assert.ok(err instanceof line.Anthropic.InternalServerError, err.constructor.name);
      assert.equal(err.status, 503);
      assert.match(err.message, /queued too long/i);
      assert.equal((await holding).content[0].text, CANNED.text);

      assert.equal((await gw.requests()).length, 1);
      const rows = (await gw.waitForRecords(before + 2)).slice(before);
      assert.deepEqual(rows.map((r) => [r.status, r.error_type]).sort(), [['success', ''], ['timeout', 'queue_timeout']]);
    });
  });
}
