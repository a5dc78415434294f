// A Chat provider whose answer's `content` is a list of parts, as Mistral's
// reasoning models answer: its thinking parts and text parts reach the
// official SDKs whole, in one piece and streamed, read by their own helpers
// (the Anthropic SDK's messages.stream().finalMessage(), the OpenAI SDK's
// responses.stream().finalResponse()).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import { startGateway, KEY, sse, chatChunk } from './env.mjs';

let gw;
before(async () => {
  gw = await startGateway();
});
after(async () => {
  await gw?.stop();
});

const REASONING = ['The user asks for ', '2 + 2.'];
const TEXT = ['It is ', '4.'];
const thinkingPart = (text) => ({ type: 'thinking', thinking: [{ type: 'text', text }] });
const textPart = (text) => ({ type: 'text', text });
const USAGE = { prompt_tokens: 12, completion_tokens: 30, total_tokens: 42 };

const ANSWER = {
  id: 'cmpl-mistral',
  object: 'chat.completion',
  created: 1,
  model: 'm-chat',
  choices: [
    {
      index: 0,
      message: { role: 'assistant', content: [thinkingPart(REASONING.join('')), textPart(TEXT.join(''))] },
      finish_reason: 'stop',
    },
  ],
  usage: USAGE,
};

const EVENTS = [
  sse('', chatChunk({ role: 'assistant', content: [thinkingPart(REASONING[0])] })),
  sse('', chatChunk({ content: [thinkingPart(REASONING[1])] })),
  ...TEXT.map((text) => sse('', chatChunk({ content: [textPart(text)] }))),
  sse('', chatChunk({ content: [] }, 'stop')),
  sse('', { id: 'cmpl-mistral', object: 'chat.completion.chunk', created: 1, model: 'm-chat', choices: [], usage: USAGE }),
  'data: [DONE]\n\n',
];

const ROADS = [
  { name: 'in one piece', reply: { path: '/chat/completions', json: ANSWER } },
  { name: 'streamed', reply: { path: '/chat/completions', events: EVENTS } },
];

test('Anthropic SDK, Chat provider: a content-list answer is a thinking block and a text block', async () => {
  const anthropic = new Anthropic({ apiKey: KEY.chat, baseURL: gw.url, maxRetries: 0 });
  const request = {
    model: 'claude-whatever',
    max_tokens: 2048,
    thinking: { type: 'enabled', budget_tokens: 1024 },
    messages: [{ role: 'user', content: 'What is 2 + 2?' }],
  };
  for (const road of ROADS) {
    await gw.reset();
    await gw.push(road.reply);
    const message = road.reply.json
      ? await anthropic.messages.create(request)
      : await anthropic.messages.stream(request).finalMessage();
    assert.deepEqual(
      message.content.map((block) => [block.type, block.thinking ?? block.text]),
      [
        ['thinking', REASONING.join('')],
        ['text', TEXT.join('')],
      ],
      road.name,
    );
    assert.equal(message.stop_reason, 'end_turn', road.name);
    assert.equal(message.usage.output_tokens, USAGE.completion_tokens, road.name);
  }
});

test('OpenAI SDK Responses, Chat provider: a content-list answer is a reasoning item and the text', async () => {
  const openai = new OpenAI({ apiKey: KEY.respChat, baseURL: `${gw.url}/v1`, maxRetries: 0 });
  const request = { model: 'gpt-whatever', input: 'What is 2 + 2?' };
  for (const road of ROADS) {
    await gw.reset();
    await gw.push(road.reply);
    const response = road.reply.json
      ? await openai.responses.create(request)
      : await openai.responses.stream(request).finalResponse();
    assert.equal(response.status, 'completed', road.name);
    assert.deepEqual(
      response.output.map((item) => item.type),
      ['reasoning', 'message'],
      road.name,
    );
    assert.equal(response.output[0].content[0].text, REASONING.join(''), road.name);
    assert.equal(response.output_text, TEXT.join(''), road.name);
    assert.equal(response.usage.output_tokens, USAGE.completion_tokens, road.name);
  }
});
