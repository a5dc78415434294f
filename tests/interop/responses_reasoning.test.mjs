// OpenAI's SDK, a Responses client, on a thinking Chat-only provider that
// refuses a tool turn without the reasoning it gave: its stream helper
// assembles the provider's reasoning as a reasoning item ahead of the call,
// the item sent back in the next turn's input reaches the provider as the
// reasoning_content of that turn, and a turn without it fails with the
// provider's own error. A client that keeps no state on the provider
// (store: false) gets the reasoning as a summary too and as the gateway's
// encrypted content, which alone brings it back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI, { APIError } from 'openai';
import { startGateway, KEY, CANNED, WEATHER_FUNCTION, chatToolCallEvents, failure } from './env.mjs';

let gw;
before(async () => {
  gw = await startGateway();
});
after(async () => {
  await gw?.stop();
});

const client = () => new OpenAI({ apiKey: KEY.respChat, baseURL: `${gw.url}/v1`, maxRetries: 0 });
const ask = { model: 'gpt-whatever', input: 'Weather in Paris?', tools: [WEATHER_FUNCTION] };
const THOUGHT = ['The user wants', ' the weather in Paris.'];

test('streamed reasoning: a reasoning item before the call, sent back with the next turn', async () => {
  await gw.reset();
  await gw.requireReasoning();
  await gw.push({
    events: chatToolCallEvents({
      id: 'call_r1', name: 'get_weather', pieces: ['{"city":"Paris"}'], reasoning: THOUGHT,
      usage: { prompt_tokens: 40, completion_tokens: 12, total_tokens: 52, completion_tokens_details: { reasoning_tokens: 8 } },
    }),
  });
  const stream = client().responses.stream(ask);
  let thought = '';
  stream.on('response.reasoning_text.delta', (event) => {
    thought += event.delta;
  });
  const response = await stream.finalResponse();

  assert.equal(response.status, 'completed');
  assert.equal(thought, THOUGHT.join(''));
  assert.deepEqual(response.output.map((item) => item.type), ['reasoning', 'function_call']);
  assert.deepEqual(response.output[0].content, [{ type: 'reasoning_text', text: THOUGHT.join('') }]);
  assert.equal(response.output[1].call_id, 'call_r1');
  assert.equal(response.usage.output_tokens_details.reasoning_tokens, 8);

  // The next turn holds the whole output, as agents send it back.
  const output = { type: 'function_call_output', call_id: 'call_r1', output: 'Sunny, 21 °C' };
  const next = { ...ask, input: [{ role: 'user', content: ask.input }, ...response.output, output] };
  const answer = await client().responses.stream(next).finalResponse();
  assert.equal(answer.output_text, CANNED.text);
  const sent = await gw.requests();
  assert.equal(sent.length, 2);
  const turn = sent[1].body.messages.find((m) => m.role === 'assistant');
  assert.equal(turn.reasoning_content, THOUGHT.join(''));
  assert.deepEqual(turn.tool_calls.map((c) => c.id), ['call_r1']);

  // Without its reasoning the provider refuses the turn, and the SDK reads
  // the provider's own words, not a dropped connection.
  const bare = { ...next, input: next.input.filter((item) => item.type !== 'reasoning') };
  const err = await failure(client().responses.stream(bare).finalResponse());
  assert.ok(err instanceof APIError, String(err));
  assert.match(err.message, /reasoning_content.*must be passed back/);
});

test('stateless client: the summary streams, and the encrypted content alone brings the reasoning back', async () => {
  await gw.reset();
  await gw.requireReasoning();
  await gw.push({
    events: chatToolCallEvents({ id: 'call_s1', name: 'get_weather', pieces: ['{"city":"Paris"}'], reasoning: THOUGHT }),
  });
  const stateless = {
    ...ask, store: false, reasoning: { effort: 'low', summary: 'auto' }, include: ['reasoning.encrypted_content'],
  };
  const stream = client().responses.stream(stateless);
  let summary = '';
  stream.on('response.reasoning_summary_text.delta', (event) => {
    summary += event.delta;
  });
  const response = await stream.finalResponse();
  assert.equal(summary, THOUGHT.join(''));
  const [reasoning] = response.output;
  assert.deepEqual(reasoning.summary, [{ type: 'summary_text', text: THOUGHT.join('') }]);
  assert.deepEqual(reasoning.content, [{ type: 'reasoning_text', text: THOUGHT.join('') }]);
  assert.equal(typeof reasoning.encrypted_content, 'string');

  // The client keeps only the item's id and encrypted content.
  const kept = { type: 'reasoning', id: reasoning.id, summary: [], encrypted_content: reasoning.encrypted_content };
  const output = { type: 'function_call_output', call_id: 'call_s1', output: 'Sunny, 21 °C' };
  const next = { ...stateless, input: [{ role: 'user', content: ask.input }, kept, response.output[1], output] };
  const answer = await client().responses.create(next);
  assert.equal(answer.output_text, CANNED.text);
  const turn = (await gw.requests())[1].body.messages.find((m) => m.role === 'assistant');
  assert.equal(turn.reasoning_content, THOUGHT.join(''));
});
