'use strict';

// The addon itself: built on the photo library's C API alone, the input
// borrowed, results handed over or copied, and its threads ending with the
// process, with calls in flight, without a crash.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const { velkor, velkorPackage, fixture, fixturePath, scratch } = require('./helpers');

const addon = path.join(path.dirname(require.resolve(velkorPackage)), 'build', 'Release', 'velkor.node');

// Runs a script in a node of its own, `pkg` and `grid` defined in it.
function child(script, env = {}) {
  const prelude = `const pkg = require(${JSON.stringify(require.resolve(velkorPackage))});\n` +
    `const grid = require('fs').readFileSync(${JSON.stringify(fixturePath('grid.heic'))});\n`;
  return spawnSync(process.execPath, ['-e', prelude + script],
    { encoding: 'utf8', env: Object.assign({}, process.env, env), timeout: 120000 });
}

test('velkor.node calls the photo library through its C API alone', (t) => {
  const nm = spawnSync('nm', ['-D', '--undefined-only', addon], { encoding: 'utf8' });
  if (nm.error) {
    t.skip('no nm');
    return;
  }
  assert.equal(nm.status, 0, nm.stderr);
  const demangled = spawnSync('c++filt', { input: nm.stdout, encoding: 'utf8' }).stdout;
  assert.deepEqual(demangled.split('\n').filter((line) => line.includes('Velkor::')), []);
  assert.match(nm.stdout, /velkor_photo_decode@VELKOR_PHOTO_0/);
});

test('the input is read while the call runs, not copied when it is made', () => {
  // With one libuv thread, held by the read of a FIFO until the FIFO is
  // written, the decode queued behind it reads the buffer after the caller
  // has overwritten it: a copy made by the call would still decode.
  const dir = scratch();
  try {
    const fifo = path.join(dir, 'fifo');
    assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
    const r = child(`
      const fs = require('fs');
      const held = fs.promises.readFile(${JSON.stringify(fifo)});
      const before = pkg.decode({ buffer: grid }).then((p) => 'decoded ' + p.width, (e) => e.code);
      const copy = Buffer.from(grid);
      const after = pkg.decode({ buffer: copy }).then((p) => 'decoded ' + p.width, (e) => e.code);
      copy.fill(0);
      // A resizable ArrayBuffer could shrink under the call: it is copied.
      const resizable = new ArrayBuffer(grid.length, { maxByteLength: 2 * grid.length });
      new Uint8Array(resizable).set(grid);
      const shrunk = resizable.resizable
        ? pkg.decode({ buffer: resizable }).then((p) => 'decoded ' + p.width, (e) => e.code)
        : Promise.resolve('decoded 1280');
      if (resizable.resizable) resizable.resize(0);
      fs.writeFileSync(${JSON.stringify(fifo)}, 'go');
      Promise.all([held, before, after, shrunk]).then(([, ...r]) => console.log(JSON.stringify(r)));
    `, { UV_THREADPOOL_SIZE: '1' });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), ['decoded 1280', 'ERR_VELKOR_BAD_FILE', 'decoded 1280']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('where external memory is refused, results are copies of the same bytes', async () => {
  const digest = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
  const multi = fixture('multi.heic');
  const picture = await velkor.decode({ buffer: multi });
  const deep = await velkor.decode({ buffer: fixture('deep.heic'), bitDepth: 16 });
  const png = await velkor.convert({ buffer: multi, format: 'PNG' });
  const expected = [digest(picture.data), digest(new Uint8Array(deep.data.buffer)), digest(png)];
  const r = child(`
    const crypto = require('crypto');
    const fs = require('fs');
    const digest = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
    const multi = fs.readFileSync(${JSON.stringify(fixturePath('multi.heic'))});
    const deep = fs.readFileSync(${JSON.stringify(fixturePath('deep.heic'))});
    Promise.all([pkg.decode({ buffer: multi }), pkg.decode({ buffer: deep, bitDepth: 16 }),
      pkg.convert({ buffer: multi, format: 'PNG' })]).then(([a, b, c]) => {
      if (!(a.data instanceof Uint8ClampedArray) || !(b.data instanceof Uint16Array) || !Buffer.isBuffer(c)) {
        throw new Error('the wrong kinds of result');
      }
      console.log(JSON.stringify([digest(a.data), digest(new Uint8Array(b.data.buffer)), digest(c)]));
    });
  `, { VELKOR_NODE_COPY_RESULTS: '1' });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), expected);
});

test('the process ends cleanly with calls in flight: process.exit, a worker terminated or exiting', () => {
  const scripts = {
    'process.exit while 12 calls run': `
      for (let i = 0; i < 12; ++i) {
        (i % 3 ? pkg.decode({ buffer: grid, threads: i % 2 ? 2 : undefined }) : pkg.convert({ buffer: grid, format: 'PNG' }))
          .then(() => {});
      }
      setTimeout(() => process.exit(0), 3);`,
    'workers ended with calls in flight, then the main thread decodes': `
      const { Worker } = require('worker_threads');
      const body = (end) => 'const pkg = require(' + JSON.stringify(require.resolve(${JSON.stringify(velkorPackage)})) + ');' +
        'const grid = require("fs").readFileSync(' + JSON.stringify(${JSON.stringify(fixturePath('grid.heic'))}) + ');' +
        'for (let i = 0; i < 6; ++i) pkg.decode({ buffer: grid }).then(() => {});' + end;
      const exiting = new Worker(body('setTimeout(() => process.exit(0), 2);'), { eval: true });
      const terminated = new Worker(body('require("worker_threads").parentPort.postMessage("started");'), { eval: true });
      terminated.on('message', () => terminated.terminate());
      let ended = 0;
      const next = () => {
        if (++ended === 2) pkg.decode({ buffer: grid }).then((p) => console.log(p.width));
      };
      exiting.on('exit', next);
      terminated.on('exit', next);`,
  };
  for (const [name, script] of Object.entries(scripts)) {
    for (let round = 0; round < 4; ++round) {
      const r = child(script);
      assert.equal(r.signal, null, `${name}: ${r.stderr}`);
      assert.equal(r.status, 0, `${name}: ${r.stderr}`);
      assert.equal(r.stderr, '', name);
    }
  }
});
