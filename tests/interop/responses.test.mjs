// OpenAI's SDK against the Responses front end on a provider that speaks the
// Responses protocol: in one piece and streamed through the SDK's stream helper.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { startGateway, KEY, CANNED } from './env.mjs';

let gw;
before(async () => {
  gw = await startGateway();
});
after(async () => {
  await gw?.stop();
});

const client = () => new OpenAI({ apiKey: KEY.resp, baseURL: `${gw.url}/v1`, maxRetries: 0 });
const ask = { model: 'gpt-whatever', input: 'Say hello to the test.', instructions: 'Be brief.' };

test('one piece: the answer, the provider request and the record', async () => {
  await gw.reset();
  const { result: response, rows } = await gw.recordsOf(1, () => client().responses.create(ask));

  assert.equal(response.output_text, CANNED.text);
  assert.equal(response.status, 'completed');
  assert.equal(response.usage.output_tokens, CANNED.output);
  const [upstream] = await gw.requests();
  assert.equal(upstream.path, '/v1/responses');
  assert.equal(upstream.headers.authorization, 'Bearer k-resp');
  assert.deepEqual([upstream.body.model, upstream.body.input, upstream.body.instructions], ['m-resp', ask.input, ask.instructions]);
  assert.deepEqual(
    [rows[0].status, rows[0].entry_id, rows[0].provider, rows[0].target_model, rows[0].output_tokens],
    ['success', 'e-resp', 'resp', 'm-resp', CANNED.output],
  );
});

test('streamed: the SDK assembles the final response from the events', async () => {
  await gw.reset();
  let text = '';
  const { result: response, rows } = await gw.recordsOf(1, async () => {
    const stream = client().responses.stream(ask);
    stream.on('response.output_text.delta', (event) => {
      text += event.delta;
    });
    return stream.finalResponse();
  });

  assert.equal(text, CANNED.text);
  assert.equal(response.output_text, CANNED.text);
  assert.equal(response.status, 'completed');
  const [upstream] = await gw.requests();
  assert.equal(upstream.path, '/v1/responses');
  assert.equal(upstream.body.stream, true);
  assert.deepEqual([rows[0].status, rows[0].input_tokens, rows[0].output_tokens], ['success', CANNED.input, CANNED.output]);
});
