// Each SDK on a provider of the other protocol: an Anthropic client whose
// entry routes to a Chat-only provider, an OpenAI Chat client whose entry
// routes to a Messages-only provider, in one piece and streamed. The SDKs must
// see their own protocol; the provider must receive its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import { startGateway, KEY, CANNED } from './env.mjs';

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
    // A converted stream reports the counts it has when the finishing chunk
    // comes; a Chat provider sends its usage after that, so only the record
    // has them there.
    if (!streamed) assert.equal(message.usage.output_tokens, CANNED.output);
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
