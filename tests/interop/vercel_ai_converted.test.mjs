// The Vercel AI SDK's own agent loop (generateText and streamText with a
// tool it executes) on the converted roads, its strict providers validating
// every chunk: its Messages model (@ai-sdk/anthropic) at a thinking Chat
// provider that refuses a tool turn without the reasoning_content it gave
// and streams text inside a call's arguments; its Chat models
// (@ai-sdk/openai's chat model, @ai-sdk/openai-compatible) at a Messages
// provider that thinks before its calls, and the openai-compatible model at
// the thinking Chat provider. Three tool turns, streamed and in one piece:
// the calls and their input parse, the reasoning is shown where the client
// reads it and comes back each turn, and the loop completes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { generateText, streamText, tool, stepCountIs } from 'ai';
import { createAnthropic } from '@ai-sdk/anthropic';
import { createOpenAI } from '@ai-sdk/openai';
import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { z } from 'zod';
import { startGateway, KEY, CANNED } from './env.mjs';
import { CITIES, thought, said, chatTurn, messagesTurn } from './weather_turns.mjs';

let gw;
before(async () => {
  gw = await startGateway();
});
after(async () => {
  await gw?.stop();
});

// The roads: the client's model, how the provider answers, whether the
// client reads reasoning on that road.
const ROADS = [
  {
    name: 'Messages model at a thinking Chat provider',
    model: (url) => createAnthropic({ baseURL: `${url}/v1`, apiKey: KEY.chat })('claude-3-7-sonnet-20250219'),
    providerOptions: { anthropic: { thinking: { type: 'enabled', budgetTokens: 1024 } } },
    turn: chatTurn,
    thinkingProvider: true,
    reasoning: true,
  },
  {
    name: 'OpenAI chat model at a Messages provider',
    model: (url) => createOpenAI({ baseURL: `${url}/v1`, apiKey: KEY.oaMain }).chat('m-main'),
    turn: messagesTurn,
    reasoning: false,
  },
  {
    name: 'OpenAI-compatible model at a Messages provider',
    model: (url) => createOpenAICompatible({ name: 'lumaro', baseURL: `${url}/v1`, apiKey: KEY.oaMain })('m-main'),
    turn: messagesTurn,
    reasoning: false,
  },
  {
    name: 'OpenAI-compatible model at a thinking Chat provider',
    model: (url) => createOpenAICompatible({ name: 'lumaro', baseURL: `${url}/v1`, apiKey: KEY.oaChat })('m-chat'),
    turn: chatTurn,
    thinkingProvider: true,
    reasoning: true,
  },
];

const weather = tool({
  description: 'The weather in a city',
  inputSchema: z.object({ city: z.string() }),
  execute: async ({ city }) => `Sunny in ${city}`,
});

for (const road of ROADS) {
  for (const stream of [true, false]) {
    test(`Vercel AI SDK, ${road.name}, ${stream ? 'streamed' : 'in one piece'}: three tool turns`, async () => {
      await gw.reset();
      if (road.thinkingProvider) await gw.requireReasoning();
      for (const turn of CITIES.keys()) await gw.push(road.turn(turn, stream));
      const call = {
        model: road.model(gw.url),
        tools: { get_weather: weather },
        stopWhen: stepCountIs(6),
        maxRetries: 0,
        providerOptions: road.providerOptions,
        prompt: 'Weather in Paris, then Rome, then Oslo?',
      };
      let steps;
      if (stream) {
        const result = streamText({ ...call, onError: ({ error }) => { throw error; } });
        steps = await result.steps;
      } else {
        steps = (await generateText(call)).steps;
      }

      assert.deepEqual(steps.map((s) => s.finishReason), ['tool-calls', 'tool-calls', 'tool-calls', 'stop']);
      assert.equal(steps.at(-1).text, CANNED.text);
      for (const [turn, step] of steps.slice(0, CITIES.length).entries()) {
        assert.deepEqual(step.toolCalls.map((c) => [c.toolName, c.input]), [['get_weather', { city: CITIES[turn] }]]);
        assert.equal(step.text, said(turn));
        if (road.reasoning) assert.equal(step.reasoningText, thought(turn).join(''));
      }

      // The last turn reached the provider with every call answered right
      // after the turn that made it, and, at a thinking provider, with each
      // turn's reasoning (it refuses a turn without it).
      const sent = await gw.requests();
      assert.equal(sent.length, CITIES.length + 1);
      const history = sent.at(-1).body.messages;
      if (road.turn === chatTurn) {
        const turns = history.filter((m) => m.role === 'assistant');
        assert.deepEqual(
          turns.map((m) => [m.reasoning_content, m.tool_calls.map((c) => c.id)]),
          CITIES.map((_, turn) => [thought(turn).join(''), [`call_${turn}`]]),
        );
        for (const m of turns) {
          const next = history[history.indexOf(m) + 1];
          assert.deepEqual([next.role, next.tool_call_id], ['tool', m.tool_calls[0].id]);
        }
      } else {
        const turns = history.filter((m) => m.role === 'assistant');
        assert.deepEqual(
          turns.map((m) => m.content.filter((b) => b.type === 'tool_use').map((b) => [b.id, b.input])),
          CITIES.map((city, turn) => [[`toolu_${turn}`, { city }]]),
        );
        for (const m of turns) {
          const next = history[history.indexOf(m) + 1];
          assert.equal(next.role, 'user');
          const use = m.content.find((b) => b.type === 'tool_use');
          assert.deepEqual([next.content[0].type, next.content[0].tool_use_id], ['tool_result', use.id]);
        }
      }
    });
  }
}
