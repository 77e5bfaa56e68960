'use strict';

// What the package's tests share: the package under test, its fixtures,
// and the velkor tool's own output to compare with.
//   VELKOR_NODE_PACKAGE  the installed package (default: this folder's package)
//   VELKOR_NODE_FIXTURES the fixtures (default: made on first use, by the
//                        build tree's make_node_fixtures, in that build tree)
//   VELKOR_BUILD_DIR     the build tree (default: the checkout's build/)
//   VELKOR_TOOL          the velkor program (default: the build tree's)

const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { PNG } = require('pngjs');

const buildTree = process.env.VELKOR_BUILD_DIR || path.join(__dirname, '..', '..', '..', 'build');

const velkorPackage = process.env.VELKOR_NODE_PACKAGE || path.join(__dirname, '..');
const velkor = require(velkorPackage);
const tool = process.env.VELKOR_TOOL || path.join(buildTree, 'tools', 'velkor', 'velkor');

// What make_node_fixtures writes (see make_fixtures.cpp).
const fixtureNames = ['grid.heic', 'multi.heic', 'deep.heic', 'apple-hdr.heic', 'iso-hdr.heic', 'damaged.heic',
  'no-alpha.heic', 'bad-xmp.heic', 'sequence.heic', ...Array.from({ length: 16 }, (_, i) => `many-${String(i).padStart(2, '0')}.heic`)];

// The fixtures' folder, written first where it lacks any of them: into a
// folder of its own, then renamed into place, so that the test files that
// node --test runs at once in several processes never read half a set.
function fixtureFolder() {
  if (process.env.VELKOR_NODE_FIXTURES) {
    return process.env.VELKOR_NODE_FIXTURES;
  }
  const folder = path.join(buildTree, 'bindings', 'node', 'test', 'fixtures');
  if (fixtureNames.every((name) => fs.existsSync(path.join(folder, name)))) {
    return folder;
  }
  fs.mkdirSync(path.dirname(folder), { recursive: true });
  const writer = path.join(buildTree, 'bindings', 'node', 'test', 'make_node_fixtures');
  if (!fs.existsSync(writer)) {
    throw new Error(`The tests' fixtures are made by ${writer}: build the project with its tests first ` +
      '(cmake -S . -B build && cmake --build build), or set VELKOR_BUILD_DIR or VELKOR_NODE_FIXTURES');
  }
  const complete = () => fixtureNames.every((name) => fs.existsSync(path.join(folder, name)));
  const made = fs.mkdtempSync(`${folder}.`);
  try {
    execFileSync(writer, [made], { stdio: ['ignore', 'ignore', 'inherit'] });
    try {
      fs.renameSync(made, folder);
    } catch (e) {
      // Another test process put a whole set there meanwhile, or an older
      // set of fewer fixtures is there.
      if (!complete()) {
        fs.rmSync(folder, { recursive: true, force: true });
        fs.renameSync(made, folder);
      }
    }
  } finally {
    fs.rmSync(made, { recursive: true, force: true });
  }
  return folder;
}

let fixtures;

function fixturePath(name) {
  fixtures = fixtures || fixtureFolder();
  return path.join(fixtures, name);
}

function fixture(name) {
  return fs.readFileSync(fixturePath(name));
}

function scratch() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'velkor-node-test-'));
}

// Runs `velkor decode ARGS IN OUT` on the bytes; the output file's bytes.
function toolDecode(bytes, out, args = []) {
  const dir = scratch();
  try {
    const input = path.join(dir, 'in.heic');
    fs.writeFileSync(input, bytes);
    execFileSync(tool, ['decode', ...args, input, path.join(dir, out)], { stdio: ['ignore', 'ignore', 'pipe'] });
    return fs.readFileSync(path.join(dir, out));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The line velkor prints for a file it cannot decode, without "velkor: ".
function toolError(bytes, args = []) {
  const dir = scratch();
  try {
    const input = path.join(dir, 'in.heic');
    fs.writeFileSync(input, bytes);
    const r = spawnSync(tool, ['decode', ...args, input, path.join(dir, 'out.png')], { encoding: 'utf8' });
    if (r.status !== 1) {
      throw new Error(`velkor decode exited with ${r.status}: ${r.stderr}`);
    }
    return r.stderr.replace(/^velkor: /, '').replace(/\n$/, '');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The warning velkor decode prints for the bytes, without "velkor: warning: ".
function toolWarning(bytes, args = []) {
  const dir = scratch();
  try {
    const input = path.join(dir, 'in.heic');
    fs.writeFileSync(input, bytes);
    const r = spawnSync(tool, ['decode', ...args, input, path.join(dir, 'out.png')], { encoding: 'utf8' });
    if (r.status !== 0 || !r.stderr.startsWith('velkor: warning: ')) {
      throw new Error(`velkor decode exited with ${r.status}: ${r.stderr}`);
    }
    return r.stderr.replace(/^velkor: warning: /, '').replace(/\n$/, '');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// A PNG as RGBA samples (pngjs gives RGBA whatever the PNG's colour type):
// a Uint8Array, or a Uint16Array for a 16-bit PNG.
function readPng(bytes) {
  const png = PNG.sync.read(bytes, { skipRescale: true });
  const data = png.depth === 16 ? png.data : new Uint8Array(png.data);
  return { width: png.width, height: png.height, depth: png.depth, data };
}

// velkor decode's PNG of the bytes, as RGBA.
function toolPixels(bytes, args = []) {
  return readPng(toolDecode(bytes, 'out.png', args));
}

// The rectangle of an RGBA picture.
function crop(picture, x, y, width, height) {
  const data = new Uint8Array(width * height * 4);
  for (let row = 0; row < height; ++row) {
    const from = ((y + row) * picture.width + x) * 4;
    data.set(picture.data.subarray(from, from + width * 4), row * width * 4);
  }
  return { width, height, data };
}

// The first sample where two RGBA pictures differ, or null.
function firstDifference(a, b) {
  if (a.width !== b.width || a.height !== b.height) {
    return `sizes ${a.width}x${a.height} and ${b.width}x${b.height}`;
  }
  if (a.data.BYTES_PER_ELEMENT !== b.data.BYTES_PER_ELEMENT) {
    return `${8 * a.data.BYTES_PER_ELEMENT} bits against ${8 * b.data.BYTES_PER_ELEMENT}`;
  }
  if (a.data.length !== b.data.length) {
    return 'lengths differ';
  }
  const x = Buffer.from(a.data.buffer, a.data.byteOffset, a.data.byteLength);
  const y = Buffer.from(b.data.buffer, b.data.byteOffset, b.data.byteLength);
  if (x.equals(y)) {
    return null;
  }
  for (let i = 0; i < a.data.length; ++i) {
    if (a.data[i] !== b.data[i]) {
      const pixel = i >> 2;
      return `pixel (${pixel % a.width}, ${Math.floor(pixel / a.width)}) channel ${i & 3}: ${a.data[i]} against ${b.data[i]}`;
    }
  }
  return null;
}

module.exports = { velkor, velkorPackage, fixture, fixturePath, tool, toolDecode, toolError, toolWarning, toolPixels, readPng, crop, firstDifference, scratch };
