'use strict';

// HEIC/HEIF photos decoded by the native Velkor photo library, off the
// event loop. decode() and convert() take the shapes of heic-decode and
// heic-convert, so that this package drops in for them.

const path = require('path');

const native = require(path.join(__dirname, 'build', 'Release', 'velkor.node'));

function input(args, name) {
  if (args === null || typeof args !== 'object') {
    throw new TypeError(`${name}() takes an object { buffer, ... }`);
  }
  if (args.buffer === undefined) {
    throw new TypeError(`${name}(): buffer is missing`);
  }
  return args.buffer;
}

// The top-level images of an opened file, each with its own decode(); the
// array's dispose() frees the file early (decodes already started finish).
function images(opened, make) {
  const list = opened.images.map((image) => make(opened.handle, image));
  Object.defineProperty(list, 'dispose', {
    enumerable: false,
    configurable: false,
    writable: false,
    value: () => native.close(opened.handle),
  });
  return list;
}

// The options of a call on one image of decode.all(): those of decode.all()
// and of the call, and the image's item.
function itemOptions(image, args, options) {
  if (options !== undefined && (options === null || typeof options !== 'object')) {
    throw new TypeError('options must be an object');
  }
  return Object.assign({}, args, options, { item: image.item });
}

async function decode(args) {
  return native.decode(input(args, 'decode'), args);
}

decode.all = async function all(args) {
  const opened = await native.open(input(args, 'decode.all'));
  return images(opened, (handle, image) => ({
    item: image.item,
    primary: image.primary,
    width: image.width,
    height: image.height,
    decode: async (options) => native.decodeItem(handle, itemOptions(image, args, options)),
  }));
};

async function convert(args) {
  return native.convert(input(args, 'convert'), args);
}

convert.all = async function all(args) {
  const buffer = input(args, 'convert.all');
  // A wrong format is refused before the file is read, as heic-convert does.
  if (args.format !== 'JPEG' && args.format !== 'PNG') {
    throw new TypeError("format must be 'JPEG' or 'PNG'");
  }
  const opened = await native.open(buffer);
  return images(opened, (handle, image) => ({
    item: image.item,
    primary: image.primary,
    width: image.width,
    height: image.height,
    convert: async () => native.convertItem(handle, itemOptions(image, args)),
  }));
};

async function info(buffer) {
  return native.info(buffer);
}

module.exports = { decode, convert, info, version: native.version };
