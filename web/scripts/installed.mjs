// Says whether node_modules already holds what package-lock.json names, so the set-up can skip
// `npm ci`, which empties node_modules before it fetches anything: a second set-up then needs
// no registry and leaves a complete tree as it was.
//
//   node scripts/installed.mjs [folder]   exit 0 when it matches, 1 (with the differences) when not
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));

/** What differs between the lock file in `folder` and its node_modules; empty when nothing does. */
export function differences(folder) {
  const lockPath = join(folder, 'package-lock.json');
  if (!existsSync(lockPath)) return ['no package-lock.json'];
  const packages = readJson(lockPath).packages ?? {};
  const found = [];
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
    let version;
    try {
      version = readJson(manifest).version;
    } catch {
      found.push(`${path}: unreadable package.json`);
      continue;
    }
    if (version !== wanted.version) found.push(`${path}: ${version} installed, ${wanted.version} locked`);
  }
  return found;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const found = differences(process.argv[2] ?? join(fileURLToPath(import.meta.url), '..', '..'));
  for (const line of found.slice(0, 20)) console.log(line);
  if (found.length > 20) console.log(`… and ${found.length - 20} more`);
  process.exit(found.length === 0 ? 0 : 1);
}
