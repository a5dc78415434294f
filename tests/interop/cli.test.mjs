// The base URL that `ondova-cli token create` prints, used exactly as printed
// by each protocol's official SDK: the Anthropic clients add /v1/messages
// themselves, the OpenAI clients add only the endpoint to a URL ending in /v1/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import { startGateway, CANNED } from './env.mjs';

let gw;
before(async () => {
  gw = await startGateway();
});
after(async () => {
  await gw?.stop();
});

// A token of `protocol` routed to one model of the fake provider.
const create = (protocol, provider, model) =>
  gw.cli('interop', ['token', 'create', protocol, '--routing', 'specific_model', '--provider', provider, '--model', model]);

test('an anthropic token: the Anthropic SDK reaches the gateway at the printed base URL', async () => {
  const made = await create('anthropic', 'anth', 'm-anth');
  assert.equal(made.base_url, gw.url);
  const anthropic = new Anthropic({ apiKey: made.api_key, baseURL: made.base_url, maxRetries: 0 });
  await gw.reset();
  const message = await anthropic.messages.create({
    model: 'claude-whatever',
    max_tokens: 64,
    messages: [{ role: 'user', content: 'Say hello to the test.' }],
  });
  assert.equal(message.content[0].text, CANNED.text);
  const [upstream] = await gw.requests();
  assert.equal(upstream.body.model, 'm-anth');
});

test('openai and responses tokens: the OpenAI SDK reaches the gateway at the printed base URL', async () => {
  const made = await create('openai', 'chat', 'm-chat');
  assert.equal(made.base_url, `${gw.url}/v1/`);
  const chat = new OpenAI({ apiKey: made.api_key, baseURL: made.base_url, maxRetries: 0 });
  const completion = await chat.chat.completions.create({
    model: 'gpt-whatever',
    messages: [{ role: 'user', content: 'Say hello to the test.' }],
  });
  assert.equal(completion.choices[0].message.content, CANNED.text);

  const madeResponses = await create('responses', 'resp', 'm-resp');
  assert.equal(madeResponses.base_url, `${gw.url}/v1/`);
  const responses = new OpenAI({ apiKey: madeResponses.api_key, baseURL: madeResponses.base_url, maxRetries: 0 });
  const response = await responses.responses.create({ model: 'gpt-whatever', input: 'Say hello to the test.' });
  assert.equal(response.output_text, CANNED.text);
});
