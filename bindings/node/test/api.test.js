'use strict';

// The shapes of the API: what each call resolves to, the inputs it takes,
// and arguments it refuses (always by rejecting, never by throwing).

const test = require('node:test');
const assert = require('node:assert/strict');

const { velkor, fixture, firstDifference, toolError, toolWarning } = require('./helpers');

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
  const shared = new SharedArrayBuffer(grid.length + 16);
  new Uint8Array(shared).set(grid, 7);
  const inputs = {
    Uint8Array: padded.subarray(7, 7 + grid.length),
    ArrayBuffer: padded.slice(7, 7 + grid.length).buffer,
    DataView: new DataView(padded.buffer, 7, grid.length),
    SharedArrayBuffer: shared.slice(7, 7 + grid.length),
    'a view of a SharedArrayBuffer': new Uint8Array(shared, 7, grid.length),
    'a DataView of a SharedArrayBuffer': new DataView(shared, 7, grid.length),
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
      type: primary.type, codec: primary.codec, primary: primary.primary, width: primary.width, height: primary.height,
      bitDepth: primary.bitDepth, chroma: primary.chroma, decodable: primary.decodable,
      hasAlpha: primary.hasAlpha, premultipliedAlpha: primary.premultipliedAlpha, exif: primary.exif, xmp: primary.xmp,
    },
    {
      type: 'hvc1', codec: 'HEVC', primary: true, width: 64, height: 48, bitDepth: 8, chroma: '4:2:0', decodable: true,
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

test('info describes each kind of gain map as velkor info does', async () => {
  const [apple] = (await velkor.info(fixture('apple-hdr.heic'))).images;
  assert.deepEqual(apple.gainMap, {
    kind: 'apple', item: 2, width: 64, height: 48, usable: true, headroom: apple.gainMap.headroom,
    apple: { version: '65536', makerNote33: 1.01, makerNote48: 0.004 },
  });
  // Apple's formula: 2.303 - 0.303 * 0.004 stops.
  assert.ok(Math.abs(apple.gainMap.headroom - 2.72) < 1e-9, `${apple.gainMap.headroom}`);
  assert.deepEqual(apple.auxiliary.map((a) => [a.item, a.kind, a.urn]),
    [[2, 'other', 'urn:com:apple:photo:2020:aux:hdrgainmap']]);

  // The base image (1) and the 'tmap' item (3, the primary item, shown as
  // its base image) have the gain map.
  const iso = await velkor.info(fixture('iso-hdr.heic'));
  assert.equal(iso.primary, 3);
  assert.deepEqual(iso.images.map((i) => [i.item, i.primary, i.gainMap.kind]), [[1, false, 'iso'], [3, true, 'iso']]);
  assert.deepEqual(iso.images[0].gainMap, {
    kind: 'iso', item: 2, width: 64, height: 48, usable: true, headroom: 2,
    iso: {
      tmapItem: 3, minimumVersion: 0, writerVersion: 0, multiChannel: false, useBaseColourSpace: true,
      backwardDirection: false, baseHdrHeadroom: 0, alternateHdrHeadroom: 2, gainMapMin: [0], gainMapMax: [2],
      gamma: [1], baseOffset: [1 / 64], alternateOffset: [1 / 64],
    },
  });
  assert.equal((await velkor.info(multi)).images[0].gainMap, null);
});

test('info lists the tracks of an image sequence as velkor info does', async () => {
  const described = await velkor.info(fixture('sequence.heic'));
  assert.deepEqual(described.images, []);
  assert.deepEqual(described.tracks, [{
    track: 1, handler: 'pict', codec: 'hvc1', width: 64, height: 48, frames: 8, timescale: 90000, duration: 0.32,
    rate: 25, bitDepth: 8, chroma: '4:2:0', default: true, decodable: true,
  }]);
  assert.deepEqual((await velkor.info(multi)).tracks, []);
});

test('metadata that cannot be read is a warning of info(), convert() and decode(), which go on as velkor does', async () => {
  const buffer = fixture('bad-xmp.heic');
  const described = await velkor.info(buffer);
  assert.deepEqual([described.images[0].exif, described.images[0].xmp], [true, true]);
  assert.deepEqual(described.warnings, ['XMP of item 1 cannot be read: Item 6 extent runs past the end of the data']);
  assert.deepEqual((await velkor.info(multi)).warnings, []);

  // The velkor tool's warning line, without "velkor: warning: ".
  const warned = [];
  const jpeg = await velkor.convert({ buffer, format: 'JPEG', onWarning: (line) => warned.push(line) });
  assert.deepEqual(warned, ['XMP of item 1 left out: Item 6 extent runs past the end of the data']);
  assert.deepEqual([...jpeg.subarray(0, 2)], [0xff, 0xd8]);
  // A decode reads no metadata.
  await velkor.decode({ buffer, onWarning: (line) => warned.push(line) });
  assert.equal(warned.length, 1);
});

test('damage the decoder concealed: a warning, or with strict a rejection; process warnings without onWarning', async () => {
  const buffer = fixture('damaged.heic');
  const line = toolWarning(buffer);
  const warned = [];
  const picture = await velkor.decode({ buffer, onWarning: (w) => warned.push(w) });
  assert.deepEqual(warned, [line]);
  assert.equal(picture.width, 176);
  await assert.rejects(velkor.convert({ buffer, format: 'PNG', strict: true }),
    { message: toolError(buffer, ['--strict']), code: 'ERR_VELKOR_BAD_FILE' });

  const emitted = [];
  const listener = (w) => emitted.push([w.name, w.message]);
  process.on('warning', listener);
  try {
    await velkor.convert({ buffer, format: 'JPEG' });
    await new Promise((resolve) => setImmediate(resolve));
  } finally {
    process.off('warning', listener);
  }
  assert.deepEqual(emitted, [['VelkorWarning', line]]);
});

test('wrong arguments reject with a TypeError or RangeError naming them', async () => {
  const cases = [
    ['no argument', () => velkor.decode(), TypeError, /takes an object/],
    ['no buffer', () => velkor.decode({}), TypeError, /buffer is missing/],
    ['the buffer itself', () => velkor.decode(grid), TypeError, /not the buffer itself/],
    ['the buffer itself to convert', () => velkor.convert(grid.buffer), TypeError, /not the buffer itself/],
    ['{ buffer } to info', () => velkor.info({ buffer: grid }), TypeError, /info\(buffer\)/],
    ['a number for the buffer', () => velkor.decode({ buffer: 3 }), TypeError, /buffer must be/],
    ['a string for the buffer', () => velkor.info('photo.heic'), TypeError, /buffer must be/],
    ['negative threads', () => velkor.decode({ buffer: grid, threads: -1 }), RangeError, /threads/],
    ['fractional threads', () => velkor.decode({ buffer: grid, threads: 1.5 }), RangeError, /threads/],
    ['threads as a string', () => velkor.decode({ buffer: grid, threads: '4' }), TypeError, /threads/],
    ['threads beyond the library\'s', () => velkor.decode({ buffer: grid, threads: 1025 }), RangeError, /threads must be an integer from 0 to 1024/],
    ['a region without a size', () => velkor.decode({ buffer: grid, region: { x: 0, y: 0 } }), TypeError, /region/],
    ['an empty region', () => velkor.decode({ buffer: grid, region: { x: 0, y: 0, width: 0, height: 4 } }), RangeError, /region.width/],
    ['maxPixels 0', () => velkor.decode({ buffer: grid, maxPixels: 0 }), RangeError, /maxPixels/],
    ['an item past 32 bits', () => velkor.decode({ buffer: grid, item: 2 ** 32 }), RangeError, /item/],
    ['an unknown format', () => velkor.convert({ buffer: grid, format: 'GIF' }), TypeError, /format/],
    ['a lower-case format', () => velkor.convert.all({ buffer: grid, format: 'jpeg' }), TypeError, /format/],
    ['quality above 1', () => velkor.convert({ buffer: grid, format: 'JPEG', quality: 90 }), RangeError, /quality/],
    ['options not an object', () => velkor.decode.all({ buffer: grid }).then((i) => i[0].decode(7)), TypeError, /options/],
    ['12 bits', () => velkor.decode({ buffer: grid, bitDepth: 12 }), RangeError, /bitDepth must be 8 or 16/],
    ['a 16-bit JPEG', () => velkor.convert({ buffer: grid, format: 'JPEG', bitDepth: 16 }), RangeError, /JPEG has 8 bits/],
    ['an 8-bit HDR rendition', () => velkor.decode({ buffer: grid, hdr: true, bitDepth: 8 }), RangeError, /bitDepth 16/],
    ['an HDR JPEG', () => velkor.convert({ buffer: grid, format: 'JPEG', hdr: true }), TypeError, /written as PNG/],
    ['a headroom without hdr', () => velkor.decode({ buffer: grid, headroom: 2 }), TypeError, /hdr: true/],
    ['a headroom past 16 stops', () => velkor.decode({ buffer: grid, hdr: true, headroom: 17 }), RangeError, /headroom/],
    ['an unknown chroma filter', () => velkor.decode({ buffer: grid, chroma: 'fast' }), TypeError, /chroma must be 'nearest', 'bilinear' or 'bicubic'/],
    ['strict not a boolean', () => velkor.decode({ buffer: grid, strict: 1 }), TypeError, /strict must be true or false/],
    ['keepGainMap not a boolean', () => velkor.convert({ buffer: grid, format: 'JPEG', keepGainMap: 'no' }), TypeError, /keepGainMap/],
    ['a negative frame', () => velkor.decode({ buffer: grid, frame: -1 }), RangeError, /frame must be an integer from 0/],
    ['track 0', () => velkor.decode({ buffer: grid, track: 0 }), RangeError, /track must be an integer from 1/],
    ['fit 0', () => velkor.decode({ buffer: grid, fit: 0 }), RangeError, /fit must be an integer from 1/],
    ['fit without a side', () => velkor.decode({ buffer: grid, fit: {} }), TypeError, /fit must have a width or a height/],
    ['fit as a string', () => velkor.convert({ buffer: grid, format: 'PNG', fit: '256x256' }), TypeError, /fit must be a number or an object/],
    ['pngLevel 10', () => velkor.convert({ buffer: grid, format: 'PNG', pngLevel: 10 }), RangeError, /pngLevel/],
    ['onWarning not a function', () => velkor.decode({ buffer: grid, onWarning: 'log' }), TypeError, /onWarning/],
    ['a throwing option', () => velkor.decode({ buffer: grid, get item() { throw new RangeError('thrown by a getter'); } }), RangeError, /thrown by a getter/],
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
