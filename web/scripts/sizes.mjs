// Prints each built file's size as the program embeds it (Brotli, best quality) and checks
// the main module against its budget.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const MAIN_BUDGET = 120 * 1024;
const root = new URL('../dist/', import.meta.url).pathname;
const files = [];
const walk = (d) => readdirSync(d).forEach((f) => {
  const p = join(d, f);
  if (statSync(p).isDirectory()) walk(p);
  else files.push(p);
});
walk(root);
const html = readFileSync(join(root, 'index.html'), 'utf8');
const main = /src="\.\/(assets\/[^"]+\.js)"/.exec(html)?.[1];
let total = 0;
let mainSize = 0;
for (const f of files.sort()) {
  const raw = readFileSync(f);
  const br = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  const name = relative(root, f);
  total += br;
  if (name === main) mainSize = br;
  console.log(`${String(br).padStart(8)} B br ${String(raw.length).padStart(9)} B  ${name}${name === main ? '  (main module)' : ''}`);
}
console.log(`${String(total).padStart(8)} B br  all files`);
if (!main || mainSize > MAIN_BUDGET) {
  console.error(`main module ${mainSize} B compressed, budget ${MAIN_BUDGET} B`);
  process.exit(1);
}
