// Tool round trips through a provider of the other protocol, with the
// official SDKs: the SDK assembles the provider's tool call in its own
// protocol, and the provider's second request carries the call and its
// result in the provider's protocol.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import { startGateway, KEY, CANNED, chatToolCallEvents, CITY_SCHEMA } from './env.mjs';

let gw;
before(async () => {
  gw = await startGateway();
});
after(async () => {
  await gw?.stop();
});

test('Anthropic SDK, Chat-only provider: a streamed tool call, then its result reaches the provider', async () => {
  await gw.reset();
  await gw.push({
    path: '/chat/completions',
    events: chatToolCallEvents({
      id: 'call_9', name: 'get_weather', pieces: ['{"city":"Pa', 'ris"}'],
      usage: { prompt_tokens: 30, completion_tokens: 9, total_tokens: 39 },
    }),
  });
  const anthropic = new Anthropic({ apiKey: KEY.chat, baseURL: gw.url, maxRetries: 0 });
  const tool = { name: 'get_weather', description: 'The weather in a city', input_schema: CITY_SCHEMA };
  const first = {
    model: 'claude-whatever',
    max_tokens: 64,
    tools: [tool],
    tool_choice: { type: 'auto', disable_parallel_tool_use: true },
    messages: [{ role: 'user', content: 'Weather in Paris?' }],
  };

  const { result: answer, rows } = await gw.recordsOf(2, async () => {
    const asked = await anthropic.messages.stream(first).finalMessage();
    assert.equal(asked.stop_reason, 'tool_use');
    const use = asked.content.find((block) => block.type === 'tool_use');
    assert.deepEqual([use.id, use.name, use.input], ['call_9', 'get_weather', { city: 'Paris' }]);
    return anthropic.messages.create({
      ...first,
      messages: [
        ...first.messages,
        { role: 'assistant', content: asked.content },
        {
          role: 'user',
          content: [
            { type: 'tool_result', tool_use_id: use.id, content: [{ type: 'text', text: '18 C, clear' }] },
            { type: 'text', text: 'Shorter, please.' },
          ],
        },
      ],
    });
  });

  assert.equal(answer.content[0].text, CANNED.text);
  const [sentCall, sentResult] = await gw.requests();
  assert.equal(sentCall.path, '/chat/completions');
  assert.deepEqual(sentCall.body.tools, [
    { type: 'function', function: { name: 'get_weather', description: 'The weather in a city', parameters: CITY_SCHEMA } },
  ]);
  assert.deepEqual([sentCall.body.tool_choice, sentCall.body.parallel_tool_calls], ['auto', false]);
  assert.deepEqual(sentResult.body.messages.slice(1), [
    {
      role: 'assistant',
      content: '',
      tool_calls: [{ id: 'call_9', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Paris"}' } }],
    },
    { role: 'tool', tool_call_id: 'call_9', content: '18 C, clear' },
    { role: 'user', content: 'Shorter, please.' },
  ]);
  assert.deepEqual(rows.map((r) => [r.status, r.entry_id]), [['success', 'e-chat'], ['success', 'e-chat']]);
});

test('OpenAI SDK, Messages-only provider: tool_choice "required", the call, then its result', async () => {
  await gw.reset();
  await gw.push({
    path: '/v1/messages',
    json: {
      id: 'msg_tool', type: 'message', role: 'assistant', model: 'm-main',
      content: [{ type: 'tool_use', id: 'toolu_5', name: 'get_weather', input: { city: 'Paris' } }],
      stop_reason: 'tool_use', stop_sequence: null, usage: { input_tokens: 30, output_tokens: 9 },
    },
  });
  const openai = new OpenAI({ apiKey: KEY.oaMain, baseURL: `${gw.url}/v1`, maxRetries: 0 });
  const first = {
    model: 'gpt-whatever',
    max_tokens: 64,
    tools: [{ type: 'function', function: { name: 'get_weather', description: 'The weather in a city', parameters: CITY_SCHEMA } }],
    tool_choice: 'required',
    parallel_tool_calls: false,
    messages: [{ role: 'developer', content: 'Be brief.' }, { role: 'user', content: 'Weather in Paris?' }],
  };

  const { result: answer, rows } = await gw.recordsOf(2, async () => {
    const completion = await openai.chat.completions.create(first);
    assert.equal(completion.choices[0].finish_reason, 'tool_calls');
    const message = completion.choices[0].message;
    assert.deepEqual(message.tool_calls.map((c) => [c.id, c.function.name, JSON.parse(c.function.arguments)]), [
      ['toolu_5', 'get_weather', { city: 'Paris' }],
    ]);
    return openai.chat.completions.create({
      ...first,
      messages: [...first.messages, message, { role: 'tool', tool_call_id: 'toolu_5', content: [{ type: 'text', text: '18 C, clear' }] }],
    });
  });

  assert.equal(answer.choices[0].message.content, CANNED.text);
  const [sentCall, sentResult] = await gw.requests();
  assert.equal(sentCall.path, '/v1/messages');
  assert.equal(sentCall.body.system, 'Be brief.');
  assert.deepEqual(sentCall.body.tool_choice, { type: 'any', disable_parallel_tool_use: true });
  assert.deepEqual(sentCall.body.tools, [{ name: 'get_weather', description: 'The weather in a city', input_schema: CITY_SCHEMA }]);
  assert.deepEqual(sentResult.body.messages.slice(1), [
    { role: 'assistant', content: [{ type: 'tool_use', id: 'toolu_5', name: 'get_weather', input: { city: 'Paris' } }] },
    { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_5', content: '18 C, clear' }] },
  ]);
  assert.deepEqual(rows.map((r) => [r.status, r.entry_id]), [['success', 'e-oa-main'], ['success', 'e-oa-main']]);
});
