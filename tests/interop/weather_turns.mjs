// The weather loop the Vercel AI SDK runs against the fake providers: three
// cities, one tool turn each, as a thinking Chat provider and as a Messages
// provider answer it, streamed or in one piece.
import assert from 'node:assert/strict';
import { sse, chatChunk, CITY_SCHEMA, CANNED } from './env.mjs';

export const CITIES = ['Paris', 'Rome', 'Oslo'];
export const thought = (turn) => [`The user wants`, ` the weather in ${CITIES[turn]} 岚.`];
export const said = (turn) => `Checking ${CITIES[turn]}.`;

// A thinking Chat provider's turn: its reasoning, then a call whose
// argument pieces have text between them; in one piece, the same message.
export function chatTurn(turn, stream) {
  const id = `call_${turn}`;
  const usage = { prompt_tokens: 40 + turn, completion_tokens: 12, total_tokens: 52 + turn };
  if (!stream) {
    const message = {
      role: 'assistant',
      content: said(turn),
      reasoning_content: thought(turn).join(''),
      tool_calls: [{ id, type: 'function', function: { name: 'get_weather', arguments: `{"city":"${CITIES[turn]}"}` } }],
    };
    return {
      json: {
        id: `chatcmpl-${turn}`, object: 'chat.completion', created: 1, model: 'm-chat',
        choices: [{ index: 0, message, finish_reason: 'tool_calls' }], usage,
      },
    };
  }
  const piece = (args) => sse('', chatChunk({ tool_calls: [{ index: 0, function: { arguments: args } }] }));
  return {
    events: [
      ...thought(turn).map((text) => sse('', chatChunk({ role: 'assistant', content: null, reasoning_content: text }))),
      sse('', chatChunk({ tool_calls: [{ index: 0, id, type: 'function', function: { name: 'get_weather', arguments: '' } }] })),
      piece('{"city":'),
      sse('', chatChunk({ content: 'Checking ' })),
      piece(`"${CITIES[turn]}"}`),
      sse('', chatChunk({ content: `${CITIES[turn]}.` })),
      sse('', chatChunk({}, 'tool_calls')),
      sse('', { id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 1, model: 'm-chat', choices: [], usage }),
      'data: [DONE]\n\n',
    ],
  };
}

// A Messages provider's turn: thinking, the call, then text.
export function messagesTurn(turn, stream) {
  const id = `toolu_${turn}`;
  const thinking = thought(turn).join('');
  if (!stream) {
    return {
      json: {
        id: `msg_${turn}`, type: 'message', role: 'assistant', model: 'm-main',
        content: [
          { type: 'thinking', thinking, signature: `sig${turn}` },
          { type: 'tool_use', id, name: 'get_weather', input: { city: CITIES[turn] } },
          { type: 'text', text: said(turn) },
        ],
        stop_reason: 'tool_use', stop_sequence: null, usage: { input_tokens: 40 + turn, output_tokens: 12 },
      },
    };
  }
  const delta = (index, d) => sse('content_block_delta', { type: 'content_block_delta', index, delta: d });
  const start = (index, block) => sse('content_block_start', { type: 'content_block_start', index, content_block: block });
  const stop = (index) => sse('content_block_stop', { type: 'content_block_stop', index });
  return {
    events: [
      sse('message_start', {
        type: 'message_start',
        message: {
          id: `msg_${turn}`, type: 'message', role: 'assistant', model: 'm-main', content: [],
          stop_reason: null, stop_sequence: null, usage: { input_tokens: 40 + turn, output_tokens: 1 },
        },
      }),
      start(0, { type: 'thinking', thinking: '', signature: '' }),
      ...thought(turn).map((text) => delta(0, { type: 'thinking_delta', thinking: text })),
      delta(0, { type: 'signature_delta', signature: `sig${turn}` }),
      stop(0),
      start(1, { type: 'tool_use', id, name: 'get_weather', input: {} }),
      delta(1, { type: 'input_json_delta', partial_json: '{"city":' }),
      delta(1, { type: 'input_json_delta', partial_json: `"${CITIES[turn]}"}` }),
      stop(1),
      start(2, { type: 'text', text: '' }),
      delta(2, { type: 'text_delta', text: said(turn) }),
      stop(2),
      sse('message_delta', {
        type: 'message_delta', delta: { stop_reason: 'tool_use', stop_sequence: null }, usage: { output_tokens: 12 },
      }),
      sse('message_stop', { type: 'message_stop' }),
    ],
  };
}

// An Anthropic SDK agent with thinking runs the loop: it sends back each
// answer's content (each block through `sentBack`) with a result for every
// call, until the model stops calling; the answers in turn.
export async function anthropicWeatherLoop(anthropic, { stream = true, sentBack = (block) => block } = {}) {
  const messages = [{ role: 'user', content: 'Weather in Paris, then Rome, then Oslo?' }];
  const answers = [];
  for (let turn = 0; turn <= CITIES.length; ++turn) {
    const request = {
      model: 'claude-whatever',
      max_tokens: 2048,
      thinking: { type: 'enabled', budget_tokens: 1024 },
      tools: [{ name: 'get_weather', input_schema: CITY_SCHEMA }],
      messages,
    };
    const message = stream
      ? await anthropic.messages.stream(request).finalMessage()
      : await anthropic.messages.create(request);
    answers.push(message);
    if (message.stop_reason !== 'tool_use') break;
    messages.push({ role: 'assistant', content: message.content.map(sentBack) });
    const results = message.content
      .filter((block) => block.type === 'tool_use')
      .map((block) => ({ type: 'tool_result', tool_use_id: block.id, content: `Sunny in ${block.input.city}` }));
    messages.push({ role: 'user', content: results });
  }
  return answers;
}

// The loop's answers as a thinking Chat provider gave them: a call a turn,
// each led by its reasoning (`thoughts[turn]`, its pieces) as a thinking
// block, then the canned text; each turn's thinking block in turn.
export function assertThinkingWeatherAnswers(answers, thoughts) {
  assert.deepEqual(answers.map((m) => m.stop_reason), ['tool_use', 'tool_use', 'tool_use', 'end_turn']);
  assert.equal(answers.at(-1).content.at(-1).text, CANNED.text);
  return answers.slice(0, CITIES.length).map((message, turn) => {
    const [thinking, call] = message.content;
    assert.equal(thinking.type, 'thinking');
    assert.equal(thinking.thinking, thoughts[turn].join(''));
    assert.deepEqual([call.type, call.id, call.input], ['tool_use', `call_${turn}`, { city: CITIES[turn] }]);
    return thinking;
  });
}
