// The Vercel AI SDK's Responses model as a stateless client (store: false,
// a reasoning summary asked) runs its own multi-step tool loop on a thinking
// Chat-only provider that refuses a tool turn without the reasoning_content
// it gave, and that streams the model's text inside a call's arguments. The
// SDK shows the reasoning from the items' summaries and sends a reasoning
// item back only with its encrypted_content: the gateway's own lets the
// provider get its reasoning back every turn, streamed and in one piece.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { generateText, streamText, stepCountIs, tool } from 'ai';
import { createOpenAI } from '@ai-sdk/openai';
import { z } from 'zod';
import { startGateway, KEY, CANNED } from './env.mjs';
import { CITIES, thought, said, chatTurn } from './weather_turns.mjs';

let gw;
before(async () => {
  gw = await startGateway();
});
after(async () => {
  await gw?.stop();
});

async function runLoop(streamed) {
  await gw.reset();
  await gw.requireReasoning();
  for (const turn of CITIES.keys()) await gw.push(chatTurn(turn, streamed));
  const openai = createOpenAI({ apiKey: KEY.respChat, baseURL: `${gw.url}/v1` });
  const asked = [];
  const options = {
    model: openai.responses('gpt-5'),
    prompt: 'Weather in Paris, then Rome, then Oslo?',
    tools: {
      get_weather: tool({
        description: 'The weather in a city',
        inputSchema: z.object({ city: z.string() }),
        execute: async ({ city }) => {
          asked.push(city);
          return `Sunny in ${city}`;
        },
      }),
    },
    stopWhen: stepCountIs(CITIES.length + 2),
    providerOptions: { openai: { store: false, reasoningSummary: 'auto' } },
    maxRetries: 0,
  };
  let steps;
  if (streamed) {
    const errors = [];
    const result = streamText({ ...options, onError: ({ error }) => errors.push(error) });
    await result.consumeStream();
    assert.deepEqual(errors, []);
    steps = await result.steps;
  } else {
    steps = (await generateText(options)).steps;
  }

  assert.deepEqual(asked, CITIES);
  assert.deepEqual(steps.map((s) => s.finishReason), ['tool-calls', 'tool-calls', 'tool-calls', 'stop']);
  assert.equal(steps.at(-1).text, CANNED.text);
  for (const [turn, step] of steps.slice(0, CITIES.length).entries()) {
    // The reasoning is shown, read from the summary, and carries what the
    // SDK sends back.
    assert.equal(step.reasoningText, thought(turn).join(''));
    assert.ok(step.reasoning.every((part) => part.providerOptions?.openai?.reasoningEncryptedContent), 'encrypted');
    assert.equal(step.text, said(turn));
    assert.deepEqual(step.toolCalls.map((c) => [c.toolCallId, c.input]), [[`call_${turn}`, { city: CITIES[turn] }]]);
  }

  // Each turn reached the provider with every tool turn before it as one
  // assistant turn (its text, its reasoning as reasoning_content, never as
  // visible text, its call) answered right after it.
  const sent = await gw.requests();
  assert.equal(sent.length, CITIES.length + 1);
  for (const [turn, request] of sent.entries()) {
    const history = request.body.messages.filter((m) => m.role !== 'system').slice(1);
    assert.deepEqual(
      history.map((m) => [m.role, m.content, m.reasoning_content, m.tool_calls?.map((c) => c.id) ?? m.tool_call_id]),
      CITIES.slice(0, turn).flatMap((city, t) => [
        ['assistant', said(t), thought(t).join(''), [`call_${t}`]],
        ['tool', `Sunny in ${city}`, undefined, `call_${t}`],
      ]),
    );
    assert.ok(!JSON.stringify(request.body.messages).includes('lumaro.chat-reasoning'), 'no encrypted content as text');
  }
}

test('Vercel Responses model, store false, streamed: three tool turns with the reasoning shown and sent back', async () => {
  await runLoop(true);
});

test('Vercel Responses model, store false, in one piece: three tool turns with the reasoning shown and sent back', async () => {
  await runLoop(false);
});
