'use strict';

// Many calls at once: each gets its own file's picture, and the event loop
// keeps running while they decode.

const test = require('node:test');
const assert = require('node:assert/strict');

const { velkor, fixture, firstDifference } = require('./helpers');

const files = Array.from({ length: 16 }, (_, i) => fixture(`many-${String(i).padStart(2, '0')}.heic`));

test('16 files decoded at once each give their own picture, with the event loop free meanwhile', async () => {
  // One at a time, on libuv's thread alone, first.
  const alone = [];
  for (const buffer of files) {
    alone.push(await velkor.decode({ buffer, threads: 1 }));
  }

  // A timer that fires every millisecond counts the turns of the event loop
  // while the decodes run. Were the work done on the main thread, each call
  // would return with its picture made and the timer would not fire before
  // Promise.all settles.
  let ticks = 0;
  const timer = setInterval(() => { ticks += 1; }, 1);
  let settled = false;
  let ticksWhenSettled = 0;
  const all = Promise.all(files.map((buffer) => velkor.decode({ buffer }))).then((pictures) => {
    settled = true;
    ticksWhenSettled = ticks;
    return pictures;
  });
  const atDispatch = ticks;
  const pictures = await all;
  clearInterval(timer);

  assert.ok(settled);
  assert.equal(atDispatch, 0);
  assert.ok(ticksWhenSettled >= 3, `the timer fired ${ticksWhenSettled} times while 16 files decoded`);
  assert.equal(pictures.length, 16);
  pictures.forEach((picture, i) => {
    assert.equal(firstDifference(picture, alone[i]), null, `file ${i}`);
  });
});

test('the images of one file decode from many calls at once', async () => {
  const images = await velkor.decode.all({ buffer: fixture('multi.heic') });
  const expected = await Promise.all(images.map((image) => image.decode()));
  const calls = [];
  for (let k = 0; k < 16; ++k) {
    calls.push(images[k % 2].decode(k % 4 < 2 ? undefined : { threads: 2 }));
  }
  (await Promise.all(calls)).forEach((picture, k) => {
    assert.equal(firstDifference(picture, expected[k % 2]), null, `call ${k}`);
  });
  images.dispose();
});
