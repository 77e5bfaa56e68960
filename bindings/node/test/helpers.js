'use strict';

// What the package's tests share: the package under test, the fixtures made
// by make_node_fixtures, and the velkor tool's own output to compare with.
//   VELKOR_NODE_PACKAGE  the installed package (default: this folder's package)
//   VELKOR_NODE_FIXTURES the fixtures (default: the checkout's build tree's)
//   VELKOR_TOOL          the velkor program (default: the checkout's build tree's)

const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { PNG } = require('pngjs');

const checkoutBuild = path.join(__dirname, '..', '..', '..', 'build');

const velkor = require(process.env.VELKOR_NODE_PACKAGE || path.join(__dirname, '..'));
const fixtures = process.env.VELKOR_NODE_FIXTURES || path.join(checkoutBuild, 'bindings', 'node', 'test', 'fixtures');
const tool = process.env.VELKOR_TOOL || path.join(checkoutBuild, 'tools', 'velkor', 'velkor');

function fixture(name) {
  return fs.readFileSync(path.join(fixtures, name));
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

// A PNG as RGBA samples (pngjs gives RGBA whatever the PNG's colour type).
function readPng(bytes) {
  const png = PNG.sync.read(bytes);
  return { width: png.width, height: png.height, data: new Uint8Array(png.data) };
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
  const x = Buffer.from(a.data.buffer, a.data.byteOffset, a.data.byteLength);
  const y = Buffer.from(b.data.buffer, b.data.byteOffset, b.data.byteLength);
  if (x.equals(y)) {
    return null;
  }
  for (let i = 0; i < x.length; ++i) {
    if (x[i] !== y[i]) {
      const pixel = i >> 2;
      return `pixel (${pixel % a.width}, ${Math.floor(pixel / a.width)}) channel ${i & 3}: ${x[i]} against ${y[i]}`;
    }
  }
  return 'lengths differ';
}

module.exports = { velkor, fixture, toolDecode, toolError, toolPixels, readPng, crop, firstDifference, scratch };
