// Converted streams read by the official SDKs' own stream helpers, which
// assemble the final answer and refuse one that breaks their protocol: a
// Chat stream made from a Messages stream that opens with tool calls, a
// Messages stream made from a Chat stream cut off inside a tool call, and
// a Responses stream made from a Chat stream cut off by the token limit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import { startGateway, KEY, sse, chatChunk, CITY_SCHEMA } from './env.mjs';

let gw;
before(async () => {
  gw = await startGateway();
});
after(async () => {
  await gw?.stop();
});

const CHAT_TOOLS = [{ type: 'function', function: { name: 'get_weather', parameters: CITY_SCHEMA } }];

// A Messages stream whose answer is only tool calls: [id, arguments in pieces].
function messagesToolEvents(calls) {
  const events = [
    sse('message_start', {
      type: 'message_start',
      message: {
        id: 'msg_t', type: 'message', role: 'assistant', model: 'm-main', content: [],
        stop_reason: null, stop_sequence: null, usage: { input_tokens: 30, output_tokens: 1 },
      },
    }),
  ];
  calls.forEach(([id, pieces], index) => {
    events.push(sse('content_block_start', {
      type: 'content_block_start', index, content_block: { type: 'tool_use', id, name: 'get_weather', input: {} },
    }));
    for (const partial_json of pieces) {
      events.push(sse('content_block_delta', {
        type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json },
      }));
    }
    events.push(sse('content_block_stop', { type: 'content_block_stop', index }));
  });
  events.push(
    sse('message_delta', {
      type: 'message_delta', delta: { stop_reason: 'tool_use', stop_sequence: null }, usage: { output_tokens: 20 },
    }),
    sse('message_stop', { type: 'message_stop' }),
  );
  return events;
}

test('OpenAI SDK stream helper, Messages provider: answers that open with tool calls', async () => {
  const cases = [
    { name: 'one call', calls: [['toolu_1', ['{"city":', '"Paris"}']]] },
    { name: 'two calls', calls: [['toolu_1', ['{"city":"Paris"}']], ['toolu_2', ['{"city":', '"Rome"}']]] },
  ];
  const openai = new OpenAI({ apiKey: KEY.oaMain, baseURL: `${gw.url}/v1`, maxRetries: 0 });
  for (const c of cases) {
    await gw.reset();
    await gw.push({ path: '/v1/messages', events: messagesToolEvents(c.calls) });
    const { result: completion, rows } = await gw.recordsOf(1, () =>
      openai.chat.completions
        .stream({
          model: 'gpt-whatever',
          tools: CHAT_TOOLS,
          tool_choice: 'required',
          messages: [{ role: 'user', content: 'Weather in Paris and Rome?' }],
        })
        .finalChatCompletion(),
    );
    const choice = completion.choices[0];
    assert.equal(choice.message.role, 'assistant', c.name);
    assert.equal(choice.finish_reason, 'tool_calls', c.name);
    assert.deepEqual(
      choice.message.tool_calls.map((call) => [call.id, call.type, call.function.name, call.function.arguments]),
      c.calls.map(([id, pieces]) => [id, 'function', 'get_weather', pieces.join('')]),
      c.name,
    );
    assert.deepEqual([rows[0].status, rows[0].input_tokens, rows[0].output_tokens], ['success', 30, 20], c.name);
  }
});

test('Anthropic SDK stream helper, Chat provider: a tool call cut off by the token limit', async () => {
  await gw.reset();
  const head = { index: 0, id: 'call_cut', type: 'function', function: { name: 'get_weather', arguments: '' } };
  await gw.push({
    path: '/chat/completions',
    events: [
      sse('', chatChunk({ role: 'assistant', content: null, tool_calls: [head] })),
      sse('', chatChunk({ tool_calls: [{ index: 0, function: { arguments: '{"city":"Pa' } }] })),
      sse('', chatChunk({}, 'length')),
      sse('', { id: 'chatcmpl-1', object: 'chat.completion.chunk', choices: [], usage: { prompt_tokens: 30, completion_tokens: 8 } }),
      'data: [DONE]\n\n',
    ],
  });
  const anthropic = new Anthropic({ apiKey: KEY.chat, baseURL: gw.url, maxRetries: 0 });
  const message = await anthropic.messages
    .stream({
      model: 'claude-whatever',
      max_tokens: 8,
      tools: [{ name: 'get_weather', input_schema: CITY_SCHEMA }],
      messages: [{ role: 'user', content: 'Weather in Paris?' }],
    })
    .finalMessage();
  // The answer was cut: the client is told so (the pieces it got went out
  // as they came), and the SDK makes no value of the half-written one.
  assert.equal(message.stop_reason, 'max_tokens');
  assert.deepEqual(
    message.content.map((block) => [block.type, block.id, block.input]),
    [['tool_use', 'call_cut', {}]],
  );
  assert.match(await gw.log(), /call_cut \(get_weather\): the answer ended before its arguments' object closed/);
});

test('OpenAI SDK Responses stream, Chat provider: an answer cut by the token limit is incomplete', async () => {
  await gw.reset();
  await gw.push({
    path: '/chat/completions',
    events: [
      sse('', chatChunk({ role: 'assistant', content: 'Once upon' })),
      sse('', chatChunk({ content: ' a' })),
      sse('', chatChunk({}, 'length')),
      sse('', { id: 'chatcmpl-1', object: 'chat.completion.chunk', choices: [], usage: { prompt_tokens: 9, completion_tokens: 3 } }),
      'data: [DONE]\n\n',
    ],
  });
  const openai = new OpenAI({ apiKey: KEY.oaChat, baseURL: `${gw.url}/v1`, maxRetries: 0 });
  const stream = openai.responses.stream({ model: 'gpt-whatever', input: 'Tell a story.', max_output_tokens: 3 });
  const ends = [];
  for (const type of ['response.completed', 'response.incomplete']) stream.on(type, () => ends.push(type));
  const response = await stream.finalResponse();
  assert.deepEqual(ends, ['response.incomplete']);
  assert.equal(response.status, 'incomplete');
  assert.deepEqual(response.incomplete_details, { reason: 'max_output_tokens' });
  assert.equal(response.output_text, 'Once upon a');
  assert.deepEqual([response.usage.input_tokens, response.usage.output_tokens], [9, 3]);
});
