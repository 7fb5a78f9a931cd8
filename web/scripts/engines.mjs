// Says whether a Node.js version satisfies the page's `engines.node` (package.json), so the
// set-up can tell whether the machine's Node.js will do or the project's own is needed. Any
// Node.js on the machine runs it, however old, so it asks nothing of the one it runs on.
//
//   node scripts/engines.mjs [version]   exit 0 when it does (default: the running Node.js), 1 when
//                                        not, 2 when engines.node has a form this does not read
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const parse = (text) => {
  const m = /^v?(\d+)(?:\.(\d+))?(?:\.(\d+))?$/.exec(text.trim());
  if (!m) throw new Error(`not a version: ${text}`);
  return [Number(m[1]), Number(m[2] ?? 0), Number(m[3] ?? 0)];
};
const compare = (a, b) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2];

/** Whether `version` satisfies `range`: alternatives joined by `||`, each `^x.y.z` or `>=x.y.z`. */
export function satisfies(version, range) {
  const v = parse(version);
  return range.split('||').some((alternative) => {
    const m = /^\s*(\^|>=)\s*(\S+)\s*$/.exec(alternative);
    if (!m) {
      throw new Error(`engines.node has a form this check does not read: ${alternative.trim()}`);
    }
    const floor = parse(m[2]);
    if (compare(v, floor) < 0) return false;
    return m[1] === '>=' || v[0] === floor[0];
  });
}

/** The page's `engines.node`. */
export function enginesNode() {
  const manifest = JSON.parse(readFileSync(new URL('../package.json', import.meta.url), 'utf8'));
  return manifest.engines.node;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  try {
    process.exit(satisfies(process.argv[2] ?? process.version, enginesNode()) ? 0 : 1);
  } catch (error) {
    console.error(error.message);
    process.exit(2);
  }
}
