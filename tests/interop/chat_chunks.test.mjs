// A Chat stream made from a Messages stream, read by the OpenAI SDK's own
// stream helper: it builds its answer only from chunks that name it (id,
// object, created, model), and takes the usage from the finishing chunk,
// whose counts are the provider's final ones.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { startGateway, KEY, sse } from './env.mjs';

let gw;
before(async () => {
  gw = await startGateway();
});
after(async () => {
  await gw?.stop();
});

// A Messages stream of one text block whose message_delta revises the
// counts of message_start: the cache read its start announced came to 0.
function revisedUsageEvents() {
  return [
    sse('message_start', {
      type: 'message_start',
      message: {
        id: 'msg_0154', type: 'message', role: 'assistant', model: 'm-main', content: [],
        stop_reason: null, stop_sequence: null,
        usage: { input_tokens: 181, cache_creation_input_tokens: 0, cache_read_input_tokens: 55096, output_tokens: 1 },
      },
    }),
    sse('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }),
    sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'Sunny' } }),
    sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: ' in Paris.' } }),
    sse('content_block_stop', { type: 'content_block_stop', index: 0 }),
    sse('message_delta', {
      type: 'message_delta',
      delta: { stop_reason: 'end_turn', stop_sequence: null },
      usage: { input_tokens: 181, cache_creation_input_tokens: 0, cache_read_input_tokens: 0, output_tokens: 12 },
    }),
    sse('message_stop', { type: 'message_stop' }),
  ];
}

test('OpenAI SDK stream helper, Messages provider: the final completion has its id and usage', async () => {
  await gw.reset();
  await gw.push({ path: '/v1/messages', events: revisedUsageEvents() });
  const openai = new OpenAI({ apiKey: KEY.oaMain, baseURL: `${gw.url}/v1`, maxRetries: 0 });
  const chunks = [];
  const { result: completion, rows } = await gw.recordsOf(1, async () => {
    const stream = openai.chat.completions.stream({
      model: 'gpt-whatever',
      stream_options: { include_usage: true },
      messages: [{ role: 'user', content: 'Weather in Paris?' }],
    });
    stream.on('chunk', (chunk) => chunks.push(chunk));
    return stream.finalChatCompletion();
  });
  assert.ok(chunks.length > 0);
  for (const chunk of chunks) {
    assert.deepEqual([chunk.id, chunk.object, chunk.model], ['msg_0154', 'chat.completion.chunk', 'm-main']);
    assert.equal(typeof chunk.created, 'number');
  }
  assert.equal(completion.id, 'msg_0154');
  assert.equal(completion.choices[0].message.content, 'Sunny in Paris.');
  assert.equal(completion.choices[0].finish_reason, 'stop');
  // The provider's final counts: a prompt of 181 tokens, none from the cache.
  assert.deepEqual(completion.usage, { prompt_tokens: 181, completion_tokens: 12, total_tokens: 193 });
  assert.deepEqual([rows[0].status, rows[0].input_tokens, rows[0].output_tokens], ['success', 181, 12]);
});
