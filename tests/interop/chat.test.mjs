// OpenAI's SDK against the Chat Completions front end: in one piece, streamed
// through the SDK's async iterator, a tool-call round trip, and the SDK's
// error classes for the gateway's refusals.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { startGateway, KEY, CANNED, chatToolCallEvents, failure, expectRefusals } from './env.mjs';

let gw;
before(async () => {
  gw = await startGateway();
});
after(async () => {
  await gw?.stop();
});

const client = (key) => new OpenAI({ apiKey: key, baseURL: `${gw.url}/v1`, maxRetries: 0 });
const ask = (extra = {}) => ({
  model: 'gpt-whatever',
  messages: [{ role: 'user', content: 'Say hello to the test.' }],
  ...extra,
});
const isChatPath = (p) => p === '/chat/completions' || p === '/v1/chat/completions';

test('one piece: the answer, the provider request and the record', async () => {
  await gw.reset();
  const { result: completion, rows } = await gw.recordsOf(1, () => client(KEY.oaChat).chat.completions.create(ask()));

  assert.equal(completion.choices[0].message.content, CANNED.text);
  assert.equal(completion.choices[0].finish_reason, 'stop');
  assert.equal(completion.usage.completion_tokens, CANNED.output);
  const [upstream] = await gw.requests();
  assert.ok(isChatPath(upstream.path), upstream.path);
  assert.equal(upstream.headers.authorization, 'Bearer k-chat');
  assert.equal(upstream.body.model, 'm-chat');
  assert.deepEqual(upstream.body.messages, ask().messages);
  assert.deepEqual(
    [rows[0].status, rows[0].entry_id, rows[0].provider, rows[0].target_model, rows[0].output_tokens],
    ['success', 'e-oa-chat', 'chat', 'm-chat', CANNED.output],
  );
});

test('streamed: the iterator yields the text and ends cleanly', async () => {
  await gw.reset();
  const { result: chunks, rows } = await gw.recordsOf(1, async () => {
    const stream = await client(KEY.oaChat).chat.completions.create(
      ask({ stream: true, stream_options: { include_usage: true } }),
    );
    const all = [];
    for await (const chunk of stream) all.push(chunk);
    return all;
  });

  const text = chunks.map((c) => c.choices[0]?.delta?.content ?? '').join('');
  assert.equal(text, CANNED.text);
  assert.equal(chunks.find((c) => c.choices[0]?.finish_reason)?.choices[0].finish_reason, 'stop');
  assert.equal(chunks.at(-1).usage.completion_tokens, CANNED.output);
  const [upstream] = await gw.requests();
  assert.equal(upstream.body.stream, true);
  assert.deepEqual([rows[0].status, rows[0].output_tokens], ['success', CANNED.output]);
});

test('tool calls: a streamed call assembled by the SDK, then the tool result', async () => {
  await gw.reset();
  await gw.push({
    path: '/chat/completions',
    events: chatToolCallEvents({ id: 'call_1', name: 'get_weather', pieces: ['{"city":"Pa', 'ris"}'] }),
  });
  const tools = [{
    type: 'function',
    function: { name: 'get_weather', parameters: { type: 'object', properties: { city: { type: 'string' } } } },
  }];
  const openai = client(KEY.oaChat);
  const first = ask({ tools, messages: [{ role: 'user', content: 'Weather in Paris?' }] });

  const { result: answer, rows } = await gw.recordsOf(2, async () => {
    const completion = await openai.chat.completions.stream(first).finalChatCompletion();
    const message = completion.choices[0].message;
    assert.equal(completion.choices[0].finish_reason, 'tool_calls');
    assert.deepEqual(message.tool_calls.map((c) => [c.id, c.function.name, JSON.parse(c.function.arguments)]), [
      ['call_1', 'get_weather', { city: 'Paris' }],
    ]);
    return openai.chat.completions.create({
      ...first,
      messages: [...first.messages, message, { role: 'tool', tool_call_id: 'call_1', content: '18 C, clear' }],
    });
  });

  assert.equal(answer.choices[0].message.content, CANNED.text);
  const [sentCall, sentResult] = await gw.requests();
  assert.deepEqual(sentCall.body.tools, tools);
  assert.equal(sentResult.body.messages[1].tool_calls[0].id, 'call_1');
  assert.deepEqual(sentResult.body.messages[2], { role: 'tool', tool_call_id: 'call_1', content: '18 C, clear' });
  assert.deepEqual(rows.map((r) => [r.status, r.entry_id]), [['success', 'e-oa-chat'], ['success', 'e-oa-chat']]);
});

test('refusals surface as the SDK error classes', async () => {
  await gw.reset();
  const refuse = (key) => () => client(key).chat.completions.create(ask());
  await expectRefusals([
    { call: refuse(KEY.nobody), Error: OpenAI.AuthenticationError, status: 401 },
    { call: refuse(KEY.oaPaused), Error: OpenAI.PermissionDeniedError, status: 403 },
  ]);
  assert.deepEqual(await gw.requests(), []);
});

test('a queue time-out is a 503 InternalServerError with a timeout record', async () => {
  await gw.reset();
  await gw.push({ delay: 2.5 });
  const openai = client(KEY.oaBoth);
  const before = (await gw.records()).length;
  const holding = openai.chat.completions.create(ask());
  while ((await gw.requests()).length === 0) await new Promise((r) => setTimeout(r, 20));

  const err = await failure(openai.chat.completions.create(ask()));
  assert.ok(err instanceof OpenAI.InternalServerError, err.constructor.name);
  assert.equal(err.status, 503);
  assert.match(err.message, /queued too long/i);
  assert.equal((await holding).choices[0].message.content, CANNED.text);
  assert.equal((await gw.requests()).length, 1);
  const rows = (await gw.waitForRecords(before + 2)).slice(before);
  assert.deepEqual(rows.map((r) => [r.status, r.error_type]).sort(), [['success', ''], ['timeout', 'queue_timeout']]);
});
