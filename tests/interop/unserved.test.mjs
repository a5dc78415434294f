// A main model that no provider serves, met by the official SDKs with their
// default retries: the gateway's answer says where to choose another, and
// the SDK gives up at once instead of retrying for minutes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';
import { startGateway, KEY, failure } from './env.mjs';

let gw;
before(async () => {
  gw = await startGateway({ defaultProvider: false });
});
after(async () => {
  await gw?.stop();
});

test('the Anthropic SDK gives up at once and shows where to choose the main model', async () => {
  let calls = 0;
  const anthropic = new Anthropic({
    apiKey: KEY.flash,
    baseURL: gw.url,
    fetch: (url, init) => {
      calls += 1;
      return fetch(url, init);
    },
  });
  const started = Date.now();
  const err = await failure(
    anthropic.messages.create({
      model: 'claude-sonnet-4-5',
      max_tokens: 64,
      messages: [{ role: 'user', content: 'Say hello to the test.' }],
    }),
  );
  assert.ok(Date.now() - started < 3000, `gave up after ${Date.now() - started} ms`);
  assert.ok(err instanceof Anthropic.BadRequestError, `${err.constructor.name} ${err.status}: ${err.message}`);
  assert.equal(calls, 1);
  assert.equal(err.error.error.type, 'invalid_request_error');
  assert.equal(
    err.error.error.message,
    '主模型 deepseek-v4-flash-260425 不在任何已配置的 Provider 中：在 设置 → 主模型与备用模型 中选择',
  );
  assert.deepEqual(await gw.requests(), []);
});
