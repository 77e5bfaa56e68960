'use strict';

// The TypeScript declarations against programs that use every call, with
// and without @types/node.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const { velkorPackage, scratch } = require('./helpers');

test('index.d.ts declares every call as it is used, with and without @types/node', (t) => {
  let tsc, nodeTypes;
  try {
    tsc = require.resolve('typescript/bin/tsc');
    nodeTypes = path.dirname(require.resolve('@types/node/package.json'));
  } catch {
    t.skip('typescript and @types/node are not installed');
    return;
  }
  // A copy of the declarations in a folder without node_modules, where
  // nothing could find @types/node for them.
  const dir = scratch();
  const declarations = path.join(dir, 'velkor', 'index.d.ts');
  fs.mkdirSync(path.dirname(declarations));
  fs.copyFileSync(path.join(path.dirname(require.resolve(velkorPackage)), 'index.d.ts'), declarations);
  try {
    const check = (files, types) => {
      fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
        compilerOptions: {
          strict: true, noEmit: true, module: 'commonjs', target: 'es2020', moduleResolution: 'node',
          lib: ['es2020'], baseUrl: dir, paths: { velkor: [declarations] },
          typeRoots: types ? [path.dirname(nodeTypes)] : [], types: types ? ['node'] : [],
        },
        files: files.map((f) => path.join(__dirname, f)),
      }));
      const r = spawnSync(process.execPath, [tsc, '-p', dir], { encoding: 'utf8' });
      assert.equal(r.status, 0, r.stdout + r.stderr);
    };
    check(['types.ts', 'types-plain.ts'], true);
    check(['types-plain.ts'], false);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
