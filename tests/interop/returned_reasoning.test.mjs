// A Messages client that follows the Messages rule for thinking it sends
// back, as pi's Anthropic adapter does: a thinking block with a signature
// goes back as thinking, one without as plain text. Against a thinking Chat
// provider that refuses a tool turn without the reasoning_content it gave,
// the gateway's own signature lets such a client run its tool turns: the
// blocks come back signed, and reach the provider as reasoning_content.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';
import { startGateway, KEY, chatToolCallEvents } from './env.mjs';
import { CITIES, anthropicWeatherLoop, assertThinkingWeatherAnswers } from './weather_turns.mjs';

let gw;
before(async () => {
  gw = await startGateway();
});
after(async () => {
  await gw?.stop();
});

// An answer's blocks as the client sends them back in its history.
function sentBack(block) {
  if (block.type !== 'thinking') return block;
  if (!block.signature || block.signature.trim() === '') return { type: 'text', text: block.thinking };
  return { type: 'thinking', thinking: block.thinking, signature: block.signature };
}

test('Anthropic SDK agent loop, thinking Chat provider: three tool turns with the reasoning sent back', async () => {
  await gw.reset();
  await gw.requireReasoning();
  const thoughts = CITIES.map((city) => [`The user wants`, ` the weather in ${city}.`]);
  for (const [turn, city] of CITIES.entries()) {
    await gw.push({
      events: chatToolCallEvents({
        id: `call_${turn}`, name: 'get_weather', pieces: [`{"city":"${city}"}`], reasoning: thoughts[turn],
        usage: { prompt_tokens: 40 + turn, completion_tokens: 12 },
      }),
    });
  }
  const anthropic = new Anthropic({ apiKey: KEY.chat, baseURL: gw.url, maxRetries: 0 });
  const answers = await anthropicWeatherLoop(anthropic, { sentBack });

  for (const thinking of assertThinkingWeatherAnswers(answers, thoughts))
    assert.ok(thinking.signature.length > 0, 'a thinking block is signed');
  // Each turn reached the provider with the reasoning it gave, never as
  // visible text.
  const sent = await gw.requests();
  assert.equal(sent.length, CITIES.length + 1);
  const last = sent.at(-1).body.messages.filter((m) => m.role === 'assistant');
  assert.deepEqual(
    last.map((m) => [m.reasoning_content, m.content, m.tool_calls.map((c) => c.id)]),
    CITIES.map((city, turn) => [thoughts[turn].join(''), '', [`call_${turn}`]]),
  );
});
