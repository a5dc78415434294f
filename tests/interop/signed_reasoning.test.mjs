// A Chat provider that signs its reasoning (reasoning_details with a
// signature, as aggregators give a signing model's) and refuses a tool turn
// whose signed reasoning does not come back: an Anthropic SDK agent with
// thinking runs its tool loop through the gateway, streamed and in one
// piece, and each turn reaches the provider with the reasoning it gave and
// the entry it signed, whatever the client keeps of the thinking blocks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';
import { startGateway, KEY, CANNED, CITY_SCHEMA, sse, chatChunk, failure, reasoningSignature } from './env.mjs';
import { CITIES, thought, anthropicWeatherLoop, assertThinkingWeatherAnswers } from './weather_turns.mjs';

let gw;
before(async () => {
  gw = await startGateway();
});
after(async () => {
  await gw?.stop();
});

const signedEntry = (text) => ({
  type: 'reasoning.text', signature: reasoningSignature(text), format: 'anthropic-claude-v1', index: 0,
});

// A signing model's tool turn: its reasoning in pieces, the entry that signs
// it last, then the call; in one piece, the same message.
function signedTurn(turn, stream) {
  const id = `call_${turn}`;
  const text = thought(turn).join('');
  const args = `{"city":"${CITIES[turn]}"}`;
  const usage = { prompt_tokens: 40 + turn, completion_tokens: 12, total_tokens: 52 + turn };
  if (!stream) {
    const message = {
      role: 'assistant', content: null, reasoning: text,
      reasoning_details: [{ ...signedEntry(text), text }],
      tool_calls: [{ id, type: 'function', function: { name: 'get_weather', arguments: args } }],
    };
    return {
      json: {
        id: `chatcmpl-${turn}`, object: 'chat.completion', created: 1, model: 'm-chat',
        choices: [{ index: 0, message, finish_reason: 'tool_calls' }], usage,
      },
    };
  }
  return {
    events: [
      ...thought(turn).map((piece) => sse('', chatChunk({
        role: 'assistant', content: null, reasoning: piece,
        reasoning_details: [{ type: 'reasoning.text', text: piece, format: 'anthropic-claude-v1', index: 0 }],
      }))),
      sse('', chatChunk({ reasoning: '', reasoning_details: [signedEntry(text)] })),
      sse('', chatChunk({ tool_calls: [{ index: 0, id, type: 'function', function: { name: 'get_weather', arguments: args } }] })),
      sse('', chatChunk({}, 'tool_calls')),
      sse('', { id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 1, model: 'm-chat', choices: [], usage }),
      'data: [DONE]\n\n',
    ],
  };
}

for (const stream of [true, false]) {
  test(`Anthropic SDK agent loop with thinking, signing Chat provider, ${stream ? 'streamed' : 'in one piece'}`, async () => {
    await gw.reset();
    await gw.requireSignedReasoning();
    for (const turn of CITIES.keys()) await gw.push(signedTurn(turn, stream));
    const anthropic = new Anthropic({ apiKey: KEY.chat, baseURL: gw.url, maxRetries: 0 });
    // The SDK's own content goes back, as an agent sends it.
    const answers = await anthropicWeatherLoop(anthropic, { stream });

    const thoughts = CITIES.map((_, turn) => thought(turn));
    for (const [turn, thinking] of assertThinkingWeatherAnswers(answers, thoughts).entries())
      assert.ok(!thinking.signature.includes(reasoningSignature(thoughts[turn].join(''))), 'kept opaque');
    // The last request held every turn's reasoning as the provider gave it.
    const sent = await gw.requests();
    assert.equal(sent.length, CITIES.length + 1);
    const turns = sent.at(-1).body.messages.filter((m) => m.role === 'assistant');
    assert.deepEqual(
      turns.map((m) => [m.reasoning_content, m.reasoning_details, m.tool_calls.map((c) => c.id)]),
      CITIES.map((city, turn) => {
        const text = thought(turn).join('');
        return [text, [{ ...signedEntry(text), text }], [`call_${turn}`]];
      }),
    );
  });
}

// A thinking block under the gateway's plain mark (as earlier versions
// signed all reasoning) still goes back as reasoning_content, but carries
// nothing the provider signed: the signing provider refuses the turn, and
// the client gets its refusal.
test('Anthropic SDK, signing Chat provider: a turn without the signed entry is refused', async () => {
  await gw.reset();
  await gw.requireSignedReasoning();
  const anthropic = new Anthropic({ apiKey: KEY.chat, baseURL: gw.url, maxRetries: 0 });
  const text = thought(0).join('');
  const err = await failure(anthropic.messages.create({
    model: 'claude-whatever',
    max_tokens: 2048,
    thinking: { type: 'enabled', budget_tokens: 1024 },
    tools: [{ name: 'get_weather', input_schema: CITY_SCHEMA }],
    messages: [
      { role: 'user', content: 'Weather in Paris?' },
      {
        role: 'assistant',
        content: [
          { type: 'thinking', thinking: text, signature: 'lumaro.chat-reasoning.1' },
          { type: 'tool_use', id: 'call_0', name: 'get_weather', input: { city: 'Paris' } },
        ],
      },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'call_0', content: 'Sunny in Paris' }] },
    ],
  }));
  assert.equal(err.status, 400);
  assert.match(err.message, /Invalid `signature` in `thinking` block/);
  const [sent] = await gw.requests();
  assert.equal(sent.body.messages[1].reasoning_content, text);
});

// The next turn of the same tool loop goes to a Messages provider (a switch
// of model, or a fail-over): the thinking the gateway signed is no Messages
// provider's, and is left out rather than shown to the model as words it
// said; the loop's last turn is then without thinking, so the request goes
// without it, as the Messages API takes it.
test('Anthropic SDK: a tool loop at a signing Chat provider goes on at a Messages provider', async () => {
  await gw.reset();
  await gw.requireSignedReasoning();
  await gw.push(signedTurn(0, true));
  const atChat = new Anthropic({ apiKey: KEY.chat, baseURL: gw.url, maxRetries: 0 });
  const request = {
    model: 'claude-whatever',
    max_tokens: 2048,
    thinking: { type: 'enabled', budget_tokens: 1024 },
    tools: [{ name: 'get_weather', input_schema: CITY_SCHEMA }],
    messages: [{ role: 'user', content: 'Weather in Paris?' }],
  };
  const first = await atChat.messages.stream(request).finalMessage();
  assert.deepEqual(first.content.map((block) => block.type), ['thinking', 'tool_use']);
  request.messages.push(
    { role: 'assistant', content: first.content },
    { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'call_0', content: 'Sunny in Paris' }] },
  );

  const atMessages = new Anthropic({ apiKey: KEY.anth, baseURL: gw.url, maxRetries: 0 });
  const next = await atMessages.messages.create(request);
  assert.equal(next.content.at(-1).text, CANNED.text);
  const sent = (await gw.requests()).at(-1);
  assert.equal(sent.path, '/v1/messages');
  assert.equal(sent.body.thinking, undefined);
  assert.deepEqual(sent.body.messages[1], {
    role: 'assistant', content: [{ type: 'tool_use', id: 'call_0', name: 'get_weather', input: { city: 'Paris' } }],
  });
  assert.ok(!JSON.stringify(sent.body).includes(thought(0)[1]), 'no reasoning as text');
  assert.deepEqual([sent.body.max_tokens, sent.body.tools], [request.max_tokens, request.tools]);
  assert.match(await gw.log(), /Thinking turned off for provider \[[^\]]+\]/);
});
