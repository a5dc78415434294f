// The real Codex (pinned in package.json) in a home folder of its own, for
// the tests that configure it with ondova-cli or the dashboard: where it is,
// the environment that keeps the product off the network, the configuration
// model's answers for `config setup codex-cli`, and one `codex exec` run.
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { readFile, rm } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const CODEX = path.join(here, 'node_modules/@openai/codex/bin/codex.js');
// The native binary of this platform, which npm installs beside it.
const native = path.join(here, `node_modules/@openai/codex-${process.platform}-${process.arch}`);
export const skip = !existsSync(native) && 'Codex has no binary for this platform';
// The registry is never asked: the built-in catalogue and prompt serve.
export const OFFLINE = { LU_REGISTRY_URL: 'http://127.0.0.1:9', LU_WEB_URL: 'http://127.0.0.1:9' };

// The configuration model's answers, in the Messages shape of the
// gateway_env's pro model (m-main at a Messages provider).
const message = (content, stop) => ({
  path: '/v1/messages',
  json: { id: 'msg_1', type: 'message', role: 'assistant', model: 'm-main', content, stop_reason: stop, usage: { input_tokens: 1, output_tokens: 1 } },
});
const toolUse = (id, name, input) => message([{ type: 'tool_use', id, name, input }], 'tool_use');
const finalAnswer = () => message([{ type: 'text', text: '```json\n{"success": true, "changes": ["~/.codex/config.toml", "~/.codex/.env"], "verification": true}\n```' }], 'end_turn');

// Queues at `gw`'s provider what the prompt tells the model to write for a
// gateway at `port` (after a reset).
export async function scriptSetup(gw, port) {
  await gw.reset();
  await gw.push(toolUse('t1', 'cli_which', { name: 'codex' }));
  await gw.push(toolUse('t2', 'write_file', {
    path: '~/.codex/config.toml',
    content: [
      'model_provider = "ondova"',
      'model = "ondova-auto"',
      '',
      '[model_providers.ondova]',
      'name = "Ondova Auto Route"',
      `base_url = "http://127.0.0.1:${port}/v1"`,
      'env_key = "KATO_CODEX_API_KEY"',
      'wire_api = "responses"',
      'requires_openai_auth = false',
      '',
    ].join('\n'),
  }));
  await gw.push(toolUse('t3', 'write_file', { path: '~/.codex/.env', content: 'KATO_CODEX_API_KEY=<<ONDOVA_API_KEY>>\n' }));
  await gw.push(finalAnswer());
}

// `codex exec prompt` in `home` (its work folder `home/work`), with HOME and
// `searchPath` as its whole environment; with `sourced`, started as a user
// does after sourcing that file. Its exit code, output and last message.
export async function codexExec(home, searchPath, prompt, { sourced = null } = {}) {
  const last = path.join(home, 'last.txt');
  await rm(last, { force: true });
  const codex = [process.execPath, CODEX, 'exec', '--skip-git-repo-check', '--ephemeral', '--color', 'never', '-o', last, prompt];
  const [file, ...args] = sourced ? ['/bin/sh', '-c', '. "$0" && exec "$@"', sourced, ...codex] : codex;
  return new Promise((resolve) => {
    const child = execFile(file, args, {
      cwd: path.join(home, 'work'),
      timeout: 180_000,
      env: { HOME: home, PATH: searchPath },
    }, async (err, stdout, stderr) => resolve({
      code: err ? err.code ?? err.signal : 0,
      out: `${stderr}\n${stdout}`,
      last: existsSync(last) ? (await readFile(last, 'utf8')).trim() : '',
    }));
    child.stdin.end();
  });
}
