import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';

const SCRIPT = new URL('../../scripts/installed.mjs', import.meta.url).pathname;

// A lock of one required package, one nested under it and one optional one for another system.
const LOCK = {
  name: 'page', lockfileVersion: 3,
  packages: {
    '': { name: 'page', dependencies: { a: '^1.0.0' } },
    'node_modules/a': { version: '1.2.0' },
    'node_modules/a/node_modules/b': { version: '2.0.0' },
    'node_modules/@x/binding-darwin-arm64': { version: '3.0.0', optional: true, os: ['darwin'] },
  },
};

type Tree = Record<string, string | null>;  // package path → its installed package.json text

describe('the set-up skips npm ci only when node_modules holds what the lock names', () => {
  const folders: string[] = [];
  afterEach(() => folders.splice(0).forEach((f) => rmSync(f, { recursive: true, force: true })));

  const check = (tree: Tree) => {
    const folder = mkdtempSync(join(tmpdir(), 'installed-'));
    folders.push(folder);
    writeFileSync(join(folder, 'package-lock.json'), JSON.stringify(LOCK));
    for (const [path, manifest] of Object.entries(tree)) {
      if (manifest == null) continue;
      mkdirSync(join(folder, path), { recursive: true });
      writeFileSync(join(folder, path, 'package.json'), manifest);
    }
    const run = spawnSync(process.execPath, [SCRIPT, folder], { encoding: 'utf8' });
    return { status: run.status, said: run.stdout.trim() };
  };
  const v = (version: string) => JSON.stringify({ version });
  const installed: Tree = { 'node_modules/a': v('1.2.0'), 'node_modules/a/node_modules/b': v('2.0.0') };

  it.each<[string, Tree, number, string]>([
    ['everything locked, the other system\'s package left out', installed, 0, ''],
    ['the optional package there too, at its version',
      { ...installed, 'node_modules/@x/binding-darwin-arm64': v('3.0.0') }, 0, ''],
    ['a package at another version', { ...installed, 'node_modules/a': v('1.1.0') }, 1,
      'node_modules/a: 1.1.0 installed, 1.2.0 locked'],
    ['a nested package missing', { ...installed, 'node_modules/a/node_modules/b': null }, 1,
      'node_modules/a/node_modules/b: missing'],
    ['an optional package at another version',
      { ...installed, 'node_modules/@x/binding-darwin-arm64': v('2.9.0') }, 1,
      'node_modules/@x/binding-darwin-arm64: 2.9.0 installed, 3.0.0 locked'],
    ['a package.json cut short', { ...installed, 'node_modules/a': '{"version": "1.' }, 1,
      'node_modules/a: unreadable package.json'],
    ['nothing installed', {}, 1, 'node_modules/a: missing\nnode_modules/a/node_modules/b: missing'],
  ])('%s', (_why, tree, status, said) => {
    expect(check(tree)).toEqual({ status, said });
  });

  it('finds the page itself when it is given no folder', () => {
    const run = spawnSync(process.execPath, [SCRIPT], { cwd: dirname(SCRIPT), encoding: 'utf8' });
    // This checkout's own tree: whatever it holds, the script read its lock (no "no package-lock").
    expect(run.stdout).not.toContain('no package-lock.json');
  });
});
