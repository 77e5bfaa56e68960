'use strict';

// Files and requests the library refuses: every call rejects with an Error
// carrying the line velkor prints for the same file, and a refused call
// keeps nothing.

const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('v8');
const vm = require('vm');

const { velkor, fixture, toolError } = require('./helpers');

const grid = fixture('grid.heic');
const multi = fixture('multi.heic');

const refused = [
  ['an empty buffer', Buffer.alloc(0), {}, []],
  ['text', Buffer.from('this is not a photo, but it is long enough to hold a box header'), {}, []],
  ['the first half of a grid', grid.subarray(0, grid.length >> 1), {}, []],
  ['a grid cut inside its header', grid.subarray(0, 200), {}, []],
  ['an item the file does not have', multi, { item: 99 }, ['--item', '99']],
  ['an item that is not an image (Exif)', multi, { item: 5 }, ['--item', '5']],
  ['a region beyond the picture', grid, { region: { x: 1200, y: 0, width: 100, height: 10 } }, ['--region', '1200,0,100,10']],
  ['a picture over maxPixels', grid, { maxPixels: 1000 }, ['--max-pixels', '1000']],
];

test('refused files reject every call with the library\'s one line', async () => {
  for (const [name, buffer, options, args] of refused) {
    const line = toolError(buffer, args);
    assert.match(line, /^[^\n]+$/, name);
    const calls = [
      velkor.decode({ buffer, ...options }),
      velkor.convert({ buffer, format: 'JPEG', ...options }),
      velkor.convert({ buffer, format: 'PNG', ...options }),
    ];
    if (!options.item && !options.region && !options.maxPixels) {
      calls.push(velkor.info(buffer), velkor.decode.all({ buffer }));
    }
    for (const result of await Promise.allSettled(calls)) {
      assert.equal(result.status, 'rejected', name);
      assert.ok(result.reason instanceof Error, name);
      assert.equal(result.reason.message, line, name);
      assert.match(result.reason.code, /^ERR_VELKOR_[A-Z_]+$/, name);
    }
  }
});

test('a rejected call and a dropped result keep no memory', async (t) => {
  if (process.env.VELKOR_NODE_SANITIZED) {
    t.skip('the sanitizers keep freed memory in quarantine');
    return;
  }
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  const rss = () => {
    gc();
    return process.memoryUsage().rss;
  };
  // Each round copies 4 MiB that are refused and makes a 3.5 MiB picture:
  // 150 rounds that kept either would hold 500 MiB or more.
  const junk = Buffer.alloc(4 << 20, 'not a photo ');
  const round = async () => {
    await assert.rejects(velkor.decode({ buffer: junk }));
    await assert.rejects(velkor.convert({ buffer: grid, format: 'JPEG', maxPixels: 1000 }));
    await velkor.decode({ buffer: grid });
  };
  for (let i = 0; i < 20; ++i) {
    await round();
  }
  const before = rss();
  for (let i = 0; i < 150; ++i) {
    await round();
  }
  const grown = rss() - before;
  assert.ok(grown < 128 * 1024 * 1024, `the process grew by ${(grown / 1048576).toFixed(1)} MiB`);
});
