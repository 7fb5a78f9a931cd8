import { spawnSync } from 'node:child_process';
import {
  chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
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

const v = (version: string) => JSON.stringify({ version });
const installed: Tree = {
  'node_modules/a': v('1.2.0'), 'node_modules/a/node_modules/b': v('2.0.0'),
};

// Each case starts node processes, which take what a busy machine gives them: no time limit.
const WHAT = 'the set-up skips npm ci only when node_modules holds what the lock names';
describe(WHAT, { timeout: 0 }, () => {
  const folders: string[] = [];
  afterEach(() => folders.splice(0).forEach((f) => rmSync(f, { recursive: true, force: true })));

  const page = (tree: Tree) => {
    const folder = mkdtempSync(join(tmpdir(), 'installed-'));
    folders.push(folder);
    writeFileSync(join(folder, 'package-lock.json'), JSON.stringify(LOCK));
    for (const [path, manifest] of Object.entries(tree)) {
      if (manifest == null) continue;
      mkdirSync(join(folder, path), { recursive: true });
      writeFileSync(join(folder, path, 'package.json'), manifest);
    }
    return folder;
  };
  const check = (tree: Tree) => {
    const run = spawnSync(process.execPath, [SCRIPT, page(tree)], { encoding: 'utf8' });
    return { status: run.status, said: run.stdout.trim() };
  };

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
    ['nothing installed', {}, 1, 'node_modules/a: missing; node_modules/a/node_modules/b: missing'],
  ])('%s', (_why, tree, status, said) => {
    expect(check(tree)).toEqual({ status, said });
  });

  it('finds the page itself when it is given no folder', () => {
    const run = spawnSync(process.execPath, [SCRIPT], { cwd: dirname(SCRIPT), encoding: 'utf8' });
    // This checkout's own tree: whatever it holds, the script read its lock (no "no package-lock").
    expect(run.stdout).not.toContain('no package-lock.json');
  });

  // --install, with an npm of its own on PATH that logs what it is asked and answers a ping with
  // the row's status.
  const install = (tree: Tree, pingStatus: number) => {
    const folder = page(tree);
    const bin = join(folder, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'npm'), `#!/bin/sh\necho "$1" >>"${folder}/npm.log"\n` +
      `[ "$1" = ping ] && exit ${pingStatus}\nexit 0\n`);
    chmodSync(join(bin, 'npm'), 0o755);
    const run = spawnSync(process.execPath, [SCRIPT, '--install', folder], {
      cwd: folder, encoding: 'utf8', env: { ...process.env, PATH: `${bin}:${process.env.PATH}` },
    });
    const logPath = join(folder, 'npm.log');
    const a = join(folder, 'node_modules/a/package.json');
    const log = existsSync(logPath) ? readFileSync(logPath, 'utf8') : '';
    return {
      status: run.status, said: (run.stdout + run.stderr).trim(),
      npm: log.split('\n').filter(Boolean),
      a: existsSync(a) ? readFileSync(a, 'utf8') : null,
    };
  };
  const older = { ...installed, 'node_modules/a': v('1.1.0') };

  it.each<[string, Tree, number, ReturnType<typeof install>]>([
    ['nothing differs: npm is not asked', installed, 0,
      { status: 0, said: '', npm: [], a: v('1.2.0') }],
    ['the registry cannot be reached: says so and leaves node_modules as it was', older, 1,
      { status: 1, npm: ['ping'], a: v('1.1.0'), said: 'node_modules differs from the lock file ' +
        '(node_modules/a: 1.1.0 installed, 1.2.0 locked).\n' +
        'The npm registry cannot be reached, so node_modules was left as it was.' }],
    ['the registry answers: npm ci', older, 0, { status: 0, npm: ['ping', 'ci'], a: v('1.1.0'),
      said: 'node_modules differs from the lock file ' +
        '(node_modules/a: 1.1.0 installed, 1.2.0 locked).' }],
    ['nothing installed yet, the registry answers: npm ci', {}, 0, { status: 0, npm: ['ping', 'ci'],
      a: null, said: "The page's packages are not in node_modules yet; npm installs them." }],
    ['nothing installed yet, the registry cannot be reached: says so', {}, 1,
      { status: 1, npm: ['ping'], a: null,
        said: "The page's packages are not in node_modules yet; npm installs them.\n" +
          "The npm registry cannot be reached, so the page's packages could not be installed." }],
  ])('--install, %s', (_why, tree, pingStatus, outcome) => {
    expect(install(tree, pingStatus)).toEqual(outcome);
  });
});
