// Reads a JSON array of texts on standard input and writes the JSON array of
// their o200k token counts, counted by gpt-tokenizer (pinned in package.json).
import { countTokens } from 'gpt-tokenizer/encoding/o200k_base';

let input = '';
process.stdin.setEncoding('utf8');
for await (const chunk of process.stdin) input += chunk;
const texts = JSON.parse(input);
process.stdout.write(JSON.stringify(texts.map((t) => countTokens(t))));
