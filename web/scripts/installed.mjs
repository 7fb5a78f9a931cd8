// Says whether node_modules already holds what package-lock.json names, and installs the page's
// packages only when it does not: `npm ci` empties node_modules before it fetches anything, so a
// second set-up needs no registry and leaves a complete tree as it was, and a set-up that cannot
// reach the registry says so and leaves whatever tree there is.
//
//   node scripts/installed.mjs [folder]            exit 0 when it matches, 1 (with a line of what
//                                                  differs) when not
//   node scripts/installed.mjs --install [folder]  runs `npm ci` (npm from PATH) when it differs
//                                                  and the registry answers
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));

/**
 * What differs between the lock file in `folder` and its node_modules (empty when nothing does),
 * and how many of the lock's packages are there at all (none: a first install).
 */
function survey(folder) {
  const lockPath = join(folder, 'package-lock.json');
  if (!existsSync(lockPath)) return { found: ['no package-lock.json'], present: null };
  const packages = readJson(lockPath).packages ?? {};
  const found = [];
  let present = 0;
  for (const [path, wanted] of Object.entries(packages)) {
    // The root is the page itself; a link points into the tree, where its target is checked.
    if (path === '' || wanted.link) continue;
    const manifest = join(folder, path, 'package.json');
    if (!existsSync(manifest)) {
      // Optional packages are built for other systems (another CPU, another libc): npm leaves
      // them out here.
      if (!wanted.optional) found.push(`${path}: missing`);
      continue;
    }
    present += 1;
    let version;
    try {
      version = readJson(manifest).version;
    } catch {
      found.push(`${path}: unreadable package.json`);
      continue;
    }
    if (version !== wanted.version) found.push(`${path}: ${version} installed, ${wanted.version} locked`);
  }
  return { found, present };
}

/** What differs between the lock file in `folder` and its node_modules; empty when nothing does. */
export const differences = (folder) => survey(folder).found;

/** The differences in one line: the first few, and how many more. */
export function summary(found, shown = 3) {
  const more = found.length - shown;
  return found.slice(0, shown).join('; ') + (more > 0 ? `; and ${more} more` : '');
}

// A registry that cannot be resolved fails at once; one that does not answer, within the limit.
const PING = ['ping', '--fetch-retries=0', '--fetch-timeout=30000', '--loglevel=silent'];

function install(folder) {
  const { found, present } = survey(folder);
  if (found.length === 0) return 0;
  const tree = relative(process.cwd(), join(folder, 'node_modules')) || 'node_modules';
  // A first install has nothing to compare and nothing to leave as it was.
  const first = present === 0;
  const outcome = first ? "the page's packages could not be installed" : `${tree} was left as it was`;
  if (first) {
    console.log(`The page's packages are not in ${tree} yet; npm installs them.`);
  } else {
    console.log(`${tree} differs from the lock file (${summary(found)}).`);
  }
  const ping = spawnSync('npm', PING, { cwd: folder, stdio: 'ignore' });
  if (ping.error) {
    console.error(`npm could not be started (${ping.error.message}), so ${outcome}.`);
    return 1;
  }
  if (ping.status !== 0) {
    console.error(`The npm registry cannot be reached, so ${outcome}.`);
    return 1;
  }
  const ci = spawnSync('npm', ['ci', '--no-audit', '--no-fund'], { cwd: folder, stdio: 'inherit' });
  return ci.status ?? 1;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const installing = args[0] === '--install';
  if (installing) args.shift();
  const folder = args[0] ?? join(fileURLToPath(import.meta.url), '..', '..');
  if (installing) process.exit(install(folder));
  const found = differences(folder);
  if (found.length > 0) console.log(summary(found));
  process.exit(found.length === 0 ? 0 : 1);
}
