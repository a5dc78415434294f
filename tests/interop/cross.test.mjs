// Each SDK on a provider of the other protocol: an Anthropic client whose
// entry routes to a Chat-only provider, an OpenAI Chat client whose entry
// routes to a Messages-only provider, an OpenAI Responses client (a tool
// round trip) on a Chat-only provider, in one piece and streamed. The SDKs must
// see their own protocol; the provider must receive its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import { startGateway, KEY, CANNED, WEATHER_FUNCTION, chatToolCallEvents } from './env.mjs';

let gw;
before(async () => {
  gw = await startGateway();
});
after(async () => {
  await gw?.stop();
});

const question = 'Say hello to the test.';

test('Messages client, Chat provider: in one piece and streamed', async () => {
  const anthropic = new Anthropic({ apiKey: KEY.chat, baseURL: gw.url, maxRetries: 0 });
  const ask = { model: 'claude-whatever', max_tokens: 64, system: 'Be brief.', messages: [{ role: 'user', content: question }] };
  for (const streamed of [false, true]) {
    await gw.reset();
    const { result: message, rows } = await gw.recordsOf(1, () =>
      streamed ? anthropic.messages.stream(ask).finalMessage() : anthropic.messages.create(ask),
    );

    assert.equal(message.type, 'message');
    assert.equal(message.content[0].type, 'text');
    assert.equal(message.content[0].text, CANNED.text);
    assert.equal(message.stop_reason, 'end_turn');
    // A converted stream's finish waits for the provider's usage, which
    // follows it: the client sees the counts the record has.
    assert.equal(message.usage.output_tokens, CANNED.output);
    const [upstream] = await gw.requests();
    assert.equal(upstream.path, '/chat/completions');
    assert.equal(upstream.headers.authorization, 'Bearer k-chat');
    assert.equal(upstream.body.model, 'm-chat');
    assert.equal(Boolean(upstream.body.stream), streamed);
    assert.deepEqual(upstream.body.messages, [
      { role: 'system', content: 'Be brief.' },
      { role: 'user', content: question },
    ]);
    assert.deepEqual(
      [rows[0].status, rows[0].entry_id, rows[0].provider, rows[0].target_model, rows[0].output_tokens],
      ['success', 'e-chat', 'chat', 'm-chat', CANNED.output],
    );
  }
});

test('Chat client, Messages provider: in one piece and streamed', async () => {
  const openai = new OpenAI({ apiKey: KEY.oaMain, baseURL: `${gw.url}/v1`, maxRetries: 0 });
  const ask = {
    model: 'gpt-whatever',
    max_tokens: 64,
    messages: [{ role: 'system', content: 'Be brief.' }, { role: 'user', content: question }],
  };
  for (const streamed of [false, true]) {
    await gw.reset();
    const { result: text, rows } = await gw.recordsOf(1, async () => {
      if (!streamed) {
        const completion = await openai.chat.completions.create(ask);
        assert.equal(completion.choices[0].finish_reason, 'stop');
        return completion.choices[0].message.content;
      }
      const stream = await openai.chat.completions.create({ ...ask, stream: true });
      let all = '';
      let finish = null;
      for await (const chunk of stream) {
        all += chunk.choices[0]?.delta?.content ?? '';
        finish = chunk.choices[0]?.finish_reason ?? finish;
      }
      assert.equal(finish, 'stop');
      return all;
    });

    assert.equal(text, CANNED.text);
    const [upstream] = await gw.requests();
    assert.equal(upstream.path, '/v1/messages');
    assert.equal(upstream.headers['x-api-key'], 'k-anth');
    assert.equal(upstream.body.model, 'm-main');
    assert.equal(Boolean(upstream.body.stream), streamed);
    assert.equal(typeof upstream.body.system === 'string' ? upstream.body.system : upstream.body.system?.[0]?.text, 'Be brief.');
    assert.deepEqual(upstream.body.messages.map((m) => m.role), ['user']);
    assert.deepEqual(
      [rows[0].status, rows[0].entry_id, rows[0].provider, rows[0].target_model, rows[0].output_tokens],
      ['success', 'e-oa-main', 'anth', 'm-main', CANNED.output],
    );
  }
});

test('Responses client, Chat provider: a tool round trip in one piece and streamed', async () => {
  const openai = new OpenAI({ apiKey: KEY.oaChat, baseURL: `${gw.url}/v1`, maxRetries: 0 });
  const tools = [WEATHER_FUNCTION];
  const first = { model: 'gpt-whatever', instructions: 'Be brief.', input: 'Weather in Paris?', tools };
  const call = { id: 'call_7', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Paris"}' } };
  for (const streamed of [false, true]) {
    await gw.reset();
    // The provider answers with a tool call, its arguments in two pieces
    // when streamed.
    if (streamed) {
      await gw.push({
        events: chatToolCallEvents({
          id: call.id, name: 'get_weather', pieces: ['{"city":', '"Paris"}'],
          usage: { prompt_tokens: 30, completion_tokens: 9, total_tokens: 39 },
        }),
      });
    } else {
      await gw.push({
        json: {
          id: 'c',
          object: 'chat.completion',
          model: 'm-chat',
          choices: [{ index: 0, message: { role: 'assistant', content: null, tool_calls: [call] }, finish_reason: 'tool_calls' }],
          usage: { prompt_tokens: 30, completion_tokens: 9, total_tokens: 39 },
        },
      });
    }
    const { result: response, rows } = await gw.recordsOf(1, async () => {
      if (!streamed) return openai.responses.create(first);
      const stream = openai.responses.stream(first);
      let args = '';
      stream.on('response.function_call_arguments.delta', (event) => {
        args += event.delta;
      });
      const final = await stream.finalResponse();
      assert.equal(args, call.function.arguments);
      return final;
    });
    assert.equal(response.status, 'completed');
    const calls = response.output.filter((item) => item.type === 'function_call');
    assert.equal(calls.length, 1);
    assert.deepEqual([calls[0].call_id, calls[0].name, calls[0].arguments], [call.id, 'get_weather', call.function.arguments]);
    assert.equal(response.usage.output_tokens, 9);
    let [upstream] = await gw.requests();
    assert.equal(upstream.path, '/chat/completions');
    assert.deepEqual(upstream.body.messages, [
      { role: 'system', content: 'Be brief.' },
      { role: 'user', content: 'Weather in Paris?' },
    ]);
    assert.equal(upstream.body.tools[0].function.name, 'get_weather');
    assert.deepEqual([rows[0].status, rows[0].input_tokens, rows[0].output_tokens], ['success', 30, 9]);

    // The call's result goes back with the call; the provider gets them as
    // the assistant's tool call and a tool message, and answers in text.
    await gw.reset();
    const second = {
      ...first,
      input: [{ role: 'user', content: 'Weather in Paris?' }, ...calls, { type: 'function_call_output', call_id: call.id, output: 'Sunny, 21 °C' }],
    };
    const { result: answer, rows: after } = await gw.recordsOf(1, () =>
      streamed ? openai.responses.stream(second).finalResponse() : openai.responses.create(second),
    );
    assert.equal(answer.output_text, CANNED.text);
    assert.equal(after[0].status, 'success');
    [upstream] = await gw.requests();
    assert.deepEqual(upstream.body.messages, [
      { role: 'system', content: 'Be brief.' },
      { role: 'user', content: 'Weather in Paris?' },
      { role: 'assistant', content: null, tool_calls: [call] },
      { role: 'tool', tool_call_id: call.id, content: 'Sunny, 21 °C' },
    ]);
  }
});
