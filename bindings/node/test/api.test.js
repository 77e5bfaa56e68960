'use strict';

// The shapes of the API: what each call resolves to, the inputs it takes,
// and arguments it refuses (always by rejecting, never by throwing).

const test = require('node:test');
const assert = require('node:assert/strict');

const { velkor, fixture, firstDifference } = require('./helpers');

const grid = fixture('grid.heic');
const multi = fixture('multi.heic');

test('decode resolves to { width, height, data } with RGBA in a Uint8ClampedArray, from any kind of buffer', async () => {
  const reference = await velkor.decode({ buffer: grid });
  assert.deepEqual(Object.keys(reference).sort(), ['data', 'height', 'width']);
  assert.equal(reference.width, 1280);
  assert.equal(reference.height, 720);
  assert.ok(reference.data instanceof Uint8ClampedArray);
  assert.equal(reference.data.length, 1280 * 720 * 4);

  // The file's bytes inside a larger buffer, at an offset.
  const padded = new Uint8Array(grid.length + 16);
  padded.set(grid, 7);
  const inputs = {
    Uint8Array: padded.subarray(7, 7 + grid.length),
    ArrayBuffer: padded.slice(7, 7 + grid.length).buffer,
    DataView: new DataView(padded.buffer, 7, grid.length),
  };
  for (const [kind, buffer] of Object.entries(inputs)) {
    assert.equal(firstDifference(await velkor.decode({ buffer }), reference), null, kind);
  }
});

test('decode.all lists the top-level images, each decoding itself, until disposed of', async () => {
  const images = await velkor.decode.all({ buffer: multi });
  // Items 1 and 4; not the thumbnail (3) nor the alpha image (2).
  assert.deepEqual(images.map((i) => [i.item, i.primary, i.width, i.height]), [[1, true, 64, 48], [4, false, 64, 48]]);
  assert.equal(typeof images.dispose, 'function');
  assert.ok(!Object.keys(images).includes('dispose'));

  const [first, second] = await Promise.all(images.map((image) => image.decode()));
  assert.equal(firstDifference(first, await velkor.decode({ buffer: multi })), null);
  assert.equal(firstDifference(second, await velkor.decode({ buffer: multi, item: 4 })), null);
  assert.notEqual(firstDifference(first, second), null);

  // A decode started before dispose() ends normally; one after is refused.
  const running = images[1].decode();
  images.dispose();
  assert.equal(firstDifference(await running, second), null);
  await assert.rejects(images[0].decode(), { message: 'The images were disposed of' });
});

test('convert resolves to a Buffer of a JPEG or PNG file; convert.all to one converter per image', async () => {
  const jpeg = await velkor.convert({ buffer: grid, format: 'JPEG', quality: 0.8 });
  assert.ok(Buffer.isBuffer(jpeg));
  assert.deepEqual([...jpeg.subarray(0, 3)], [0xff, 0xd8, 0xff]);
  const png = await velkor.convert({ buffer: grid, format: 'PNG' });
  assert.ok(Buffer.isBuffer(png));
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

  const converters = await velkor.convert.all({ buffer: multi, format: 'PNG' });
  assert.deepEqual(converters.map((c) => c.item), [1, 4]);
  const files = await Promise.all(converters.map((c) => c.convert()));
  assert.ok(files[0].equals(await velkor.convert({ buffer: multi, format: 'PNG' })));
  assert.ok(files[1].equals(await velkor.convert({ buffer: multi, format: 'PNG', item: 4 })));
  converters.dispose();
});

test('info gives the images as shown, their thumbnails and auxiliary images, alpha, colour and metadata', async () => {
  const described = await velkor.info(multi);
  assert.equal(described.primary, 1);
  assert.deepEqual(described.images.map((i) => i.item), [1, 4]);
  const [primary, second] = described.images;
  assert.deepEqual(
    {
      type: primary.type, primary: primary.primary, width: primary.width, height: primary.height,
      bitDepth: primary.bitDepth, chroma: primary.chroma, decodable: primary.decodable,
      hasAlpha: primary.hasAlpha, premultipliedAlpha: primary.premultipliedAlpha, exif: primary.exif, xmp: primary.xmp,
    },
    {
      type: 'hvc1', primary: true, width: 64, height: 48, bitDepth: 8, chroma: '4:2:0', decodable: true,
      hasAlpha: true, premultipliedAlpha: false, exif: true, xmp: true,
    });
  assert.deepEqual(primary.colour, { primaries: 1, transfer: 13, matrix: 6, fullRange: true, icc: false });
  assert.deepEqual(primary.thumbnails.map((t) => [t.item, t.width, t.height]), [[3, 64, 48]]);
  assert.deepEqual(primary.auxiliary.map((a) => [a.item, a.kind, a.urn]),
    [[2, 'alpha', 'urn:mpeg:mpegB:cicp:systems:auxiliary:alpha']]);
  assert.deepEqual([second.primary, second.hasAlpha, second.exif, second.xmp, second.thumbnails.length], [false, false, false, false, 0]);

  const [whole] = (await velkor.info(grid)).images;
  assert.deepEqual([whole.type, whole.width, whole.height], ['grid', 1280, 720]);
});

test('wrong arguments reject with a TypeError or RangeError naming them', async () => {
  const cases = [
    ['no argument', () => velkor.decode(), TypeError, /takes an object/],
    ['no buffer', () => velkor.decode({}), TypeError, /buffer is missing/],
    ['a number for the buffer', () => velkor.decode({ buffer: 3 }), TypeError, /buffer must be/],
    ['a string for the buffer', () => velkor.info('photo.heic'), TypeError, /buffer must be/],
    ['negative threads', () => velkor.decode({ buffer: grid, threads: -1 }), RangeError, /threads/],
    ['fractional threads', () => velkor.decode({ buffer: grid, threads: 1.5 }), RangeError, /threads/],
    ['threads as a string', () => velkor.decode({ buffer: grid, threads: '4' }), TypeError, /threads/],
    ['a region without a size', () => velkor.decode({ buffer: grid, region: { x: 0, y: 0 } }), TypeError, /region/],
    ['an empty region', () => velkor.decode({ buffer: grid, region: { x: 0, y: 0, width: 0, height: 4 } }), RangeError, /region.width/],
    ['maxPixels 0', () => velkor.decode({ buffer: grid, maxPixels: 0 }), RangeError, /maxPixels/],
    ['an item past 32 bits', () => velkor.decode({ buffer: grid, item: 2 ** 32 }), RangeError, /item/],
    ['an unknown format', () => velkor.convert({ buffer: grid, format: 'GIF' }), TypeError, /format/],
    ['a lower-case format', () => velkor.convert.all({ buffer: grid, format: 'jpeg' }), TypeError, /format/],
    ['quality above 1', () => velkor.convert({ buffer: grid, format: 'JPEG', quality: 90 }), RangeError, /quality/],
    ['options not an object', () => velkor.decode.all({ buffer: grid }).then((i) => i[0].decode(7)), TypeError, /options/],
  ];
  for (const [name, call, type, message] of cases) {
    let promise;
    assert.doesNotThrow(() => { promise = call(); }, name);
    await assert.rejects(promise, (e) => e instanceof type && message.test(e.message), name);
  }
});

test('version is the photo library\'s', () => {
  assert.match(velkor.version, /^\d+\.\d+\.\d+$/);
});
