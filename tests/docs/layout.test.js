'use strict';
// The README's layout is the tree: every folder of the repository has its
// line there (a path ending in "/" at the start of a line of the Layout
// section's block), and the block names no folder that is gone.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const ROOT = path.resolve(__dirname, '../..');

// The folders that hold tracked files, with every folder above them.
function treeFolders() {
  const files = execFileSync('git', ['-C', ROOT, 'ls-files', '-z'], { encoding: 'utf8' }).split('\0').filter(Boolean);
  const out = new Set();
  for (const f of files) {
    for (let d = path.posix.dirname(f); d !== '.'; d = path.posix.dirname(d)) out.add(d + '/');
  }
  return out;
}

function layoutFolders(readme) {
  const section = readme.split(/^## /m).find((s) => s.startsWith('Layout\n'));
  assert.ok(section, 'README.md has a "## Layout" section');
  const block = /```\n([\s\S]*?)```/.exec(section);
  assert.ok(block, 'the Layout section has a block');
  return block[1].split('\n').map((l) => /^(\S+\/)\s/.exec(l)).filter(Boolean).map((m) => m[1]);
}

test('the README\'s layout has a line for every folder of the tree, and for none that is gone', () => {
  const tree = treeFolders();
  const listed = layoutFolders(fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8'));
  const twice = listed.filter((f, i) => listed.indexOf(f) !== i);
  assert.deepEqual(twice, [], 'folders listed twice');
  const missing = [...tree].filter((f) => !listed.includes(f)).sort();
  assert.deepEqual(missing, [], 'add a line on what lives there to the Layout block of README.md for each');
  const gone = listed.filter((f) => !tree.has(f));
  assert.deepEqual(gone, [], 'folders the Layout block of README.md names but the tree lacks');
});
