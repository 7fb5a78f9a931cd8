// Prints each built file's size as the program embeds it (Brotli, best quality).
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const root = new URL('../dist/', import.meta.url).pathname;
const files = [];
const walk = (d) => readdirSync(d).forEach((f) => {
  const p = join(d, f);
  if (statSync(p).isDirectory()) walk(p);
  else files.push(p);
});
walk(root);
let total = 0;
for (const f of files.sort()) {
  const raw = readFileSync(f);
  const br = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  total += br;
  console.log(`${String(br).padStart(8)} B br  ${String(raw.length).padStart(8)} B  ${relative(root, f)}`);
}
console.log(`${String(total).padStart(8)} B br  total`);
