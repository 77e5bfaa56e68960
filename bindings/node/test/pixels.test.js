'use strict';

// What the package gives against what the velkor tool writes for the same
// file and options: the same library behind both, so the pixels and the
// files must be identical.

const test = require('node:test');
const assert = require('node:assert/strict');

const { velkor, fixture, toolDecode, toolError, toolPixels, readPng, crop, firstDifference } = require('./helpers');

const grid = fixture('grid.heic');
const multi = fixture('multi.heic');

test('decode gives the pixels of velkor decode\'s PNG', async () => {
  const cases = [
    ['a grid whose bottom row of tiles overhangs', grid, {}, []],
    ['an image with alpha', multi, {}, []],
    ['a second top-level image by item', multi, { item: 4 }, ['--item', '4']],
    ['the thumbnail by item', multi, { item: 3 }, ['--item', '3']],
    ['a region across tiles', grid, { region: { x: 200, y: 250, width: 333, height: 101 } }, ['--region', '200,250,333,101']],
    ['one thread', grid, { threads: 1 }, ['--threads', '1']],
  ];
  for (const [name, buffer, options, args] of cases) {
    const ours = await velkor.decode({ buffer, ...options });
    assert.equal(firstDifference(ours, toolPixels(buffer, args)), null, name);
  }
});

test('a region is the same crop of the whole picture', async () => {
  const whole = await velkor.decode({ buffer: grid });
  for (const [x, y, width, height] of [[0, 0, 1, 1], [255, 255, 2, 2], [1000, 600, 280, 120], [0, 0, 1280, 720]]) {
    const part = await velkor.decode({ buffer: grid, region: { x, y, width, height } });
    assert.equal(firstDifference(part, crop(whole, x, y, width, height)), null, `${width}x${height} at ${x},${y}`);
  }
});

test('convert writes the files velkor decode writes', async () => {
  // JPEG byte for byte. PNG by its pixels: inside node the library's zlib
  // calls bind to the copy of zlib node carries, and an ICC profile is
  // deflated by zlib.
  const cases = [
    ['JPEG at heic-convert\'s default quality 0.92', { format: 'JPEG' }, 'out.jpg', ['--quality', '92']],
    ['JPEG at quality 0.5', { format: 'JPEG', quality: 0.5 }, 'out.jpg', ['--quality', '50']],
    ['JPEG at quality 0 (the lowest, 1)', { format: 'JPEG', quality: 0 }, 'out.jpg', ['--quality', '1']],
    ['JPEG of a region', { format: 'JPEG', region: { x: 16, y: 8, width: 40, height: 30 } }, 'out.jpg', ['--quality', '92', '--region', '16,8,40,30']],
    ['PNG', { format: 'PNG' }, 'out.png', []],
    ['PNG of a region', { format: 'PNG', region: { x: 16, y: 8, width: 40, height: 30 } }, 'out.png', ['--region', '16,8,40,30']],
  ];
  for (const [name, options, out, args] of cases) {
    for (const buffer of [grid, multi]) {
      const ours = await velkor.convert({ buffer, ...options });
      const theirs = toolDecode(buffer, out, args);
      if (options.format === 'JPEG') {
        assert.ok(ours.equals(theirs), name);
      } else {
        assert.equal(firstDifference(readPng(ours), readPng(theirs)), null, name);
      }
    }
  }
  // And the PNG holds what decode gives.
  const png = readPng(await velkor.convert({ buffer: multi, format: 'PNG' }));
  assert.equal(firstDifference(png, await velkor.decode({ buffer: multi })), null);
});

test('bit depths: decode at 8 or 16 bits, PNG at 8 bits unless bitDepth 16, as velkor decode writes them', async () => {
  const deep = fixture('deep.heic');
  // velkor decode writes the 10-bit source at 16 bits.
  const sixteen = toolPixels(deep);
  assert.equal(sixteen.depth, 16);
  const picture16 = await velkor.decode({ buffer: deep, bitDepth: 16 });
  assert.ok(picture16.data instanceof Uint16Array);
  assert.equal(firstDifference(picture16, sixteen), null);
  assert.equal(firstDifference(readPng(await velkor.convert({ buffer: deep, format: 'PNG', bitDepth: 16 })), sixteen), null);

  // heic-convert's 8 bits by default: the samples of the 8-bit decode.
  const png8 = readPng(await velkor.convert({ buffer: deep, format: 'PNG' }));
  assert.equal(png8.depth, 8);
  const picture8 = await velkor.decode({ buffer: deep });
  assert.ok(picture8.data instanceof Uint8ClampedArray);
  assert.equal(firstDifference(png8, picture8), null);

  // 16 bits of an 8-bit source: each sample times 257.
  const from8 = readPng(await velkor.convert({ buffer: grid, format: 'PNG', bitDepth: 16 }));
  const scaled = await velkor.decode({ buffer: grid });
  assert.equal(firstDifference(from8, { ...scaled, data: Uint16Array.from(scaled.data, (v) => v * 257) }), null);
});

test('HDR photos: the PQ rendition, and the JPEG that keeps the gain map, as velkor decode writes them', async () => {
  for (const name of ['apple-hdr.heic', 'iso-hdr.heic']) {
    const buffer = fixture(name);
    for (const [options, args] of [[{}, []], [{ headroom: 1 }, ['--headroom', '1']]]) {
      const theirs = toolPixels(buffer, ['--hdr', ...args]);
      const label = `${name} ${args.join(' ')}`;
      assert.equal(theirs.depth, 16, label);
      assert.equal(firstDifference(await velkor.decode({ buffer, hdr: true, ...options }), theirs), null, label);
      const png = await velkor.convert({ buffer, format: 'PNG', hdr: true, ...options });
      assert.equal(firstDifference(readPng(png), theirs), null, label);
    }
    // JPEG: the gain map kept by default, left out on request.
    const kept = await velkor.convert({ buffer, format: 'JPEG' });
    assert.ok(kept.equals(toolDecode(buffer, 'out.jpg', ['--quality', '92'])), name);
    const plain = await velkor.convert({ buffer, format: 'JPEG', keepGainMap: false });
    assert.ok(plain.equals(toolDecode(buffer, 'out.jpg', ['--quality', '92', '--no-gain-map'])), name);
    assert.ok(kept.includes('MPF\0') && !plain.includes('MPF\0'), name);
  }
});

test('fit: the picture scaled down into a box, or the file\'s thumbnail where it is as large, as velkor decode does', async () => {
  const cases = [
    ['a box', grid, { fit: 300 }, ['--fit', '300']],
    ['a width alone', grid, { fit: { width: 500 } }, ['--fit', '500x100000']],
    ['a region', grid, { fit: { width: 50, height: 40 }, region: { x: 100, y: 100, width: 400, height: 300 } },
      ['--fit', '50x40', '--region', '100,100,400,300']],
    ['the thumbnail standing in', fixture('no-alpha.heic'), { fit: 32 }, ['--fit', '32']],
    ['the picture itself', fixture('no-alpha.heic'), { fit: 32, embeddedThumbnail: false },
      ['--fit', '32', '--no-embedded-thumbnail']],
  ];
  const pictures = {};
  for (const [name, buffer, options, args] of cases) {
    const ours = await velkor.decode({ buffer, ...options });
    assert.equal(firstDifference(ours, toolPixels(buffer, args)), null, name);
    const jpeg = await velkor.convert({ buffer, format: 'JPEG', ...options });
    assert.ok(jpeg.equals(toolDecode(buffer, 'out.jpg', ['--quality', '92', ...args])), name);
    pictures[name] = ours;
  }
  assert.deepEqual([pictures['a box'].width, pictures['a box'].height], [300, 169]);
  assert.notEqual(firstDifference(pictures['the thumbnail standing in'], pictures['the picture itself']), null);
});

test('image sequences: a frame of a track, as velkor decode --frame writes it', async () => {
  const buffer = fixture('sequence.heic');
  const frames = [];
  for (const frame of [0, 3, 7]) {
    const ours = await velkor.decode({ buffer, frame });
    assert.equal(firstDifference(ours, toolPixels(buffer, ['--frame', String(frame)])), null, `frame ${frame}`);
    const jpeg = await velkor.convert({ buffer, format: 'JPEG', frame, track: 1 });
    assert.ok(jpeg.equals(toolDecode(buffer, 'out.jpg', ['--quality', '92', '--frame', String(frame)])), `frame ${frame}`);
    frames.push(ours);
  }
  // Without image items the first frame is the picture; the frames differ.
  assert.equal(firstDifference(await velkor.decode({ buffer }), frames[0]), null);
  assert.notEqual(firstDifference(frames[1], frames[2]), null);
  await assert.rejects(velkor.decode({ buffer, frame: 8 }), { message: toolError(buffer, ['--frame', '8']) });
});
