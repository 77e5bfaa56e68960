'use strict';

// The TypeScript declarations against a program that uses every call.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const { scratch } = require('./helpers');

test('index.d.ts declares every call as it is used', (t) => {
  let tsc, nodeTypes;
  try {
    tsc = require.resolve('typescript/bin/tsc');
    nodeTypes = path.dirname(require.resolve('@types/node/package.json'));
  } catch {
    t.skip('typescript and @types/node are not installed');
    return;
  }
  // `velkor` is the package under test.
  const velkor = path.dirname(require.resolve(process.env.VELKOR_NODE_PACKAGE || path.join(__dirname, '..')));
  const dir = scratch();
  try {
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
      compilerOptions: {
        strict: true, noEmit: true, module: 'commonjs', target: 'es2020', moduleResolution: 'node',
        baseUrl: dir, paths: { velkor: [path.join(velkor, 'index.d.ts')] },
        typeRoots: [path.dirname(nodeTypes)], types: ['node'],
      },
      files: [path.join(__dirname, 'types.ts')],
    }));
    const r = spawnSync(process.execPath, [tsc, '-p', dir], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stdout + r.stderr);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
