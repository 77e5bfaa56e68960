'use strict';

// HEIC/HEIF photos decoded by the native Velkor photo library, off the
// event loop. decode() and convert() take the shapes of heic-decode and
// heic-convert, so that this package drops in for them.

const path = require('path');
const { types } = require('util');

const native = require(path.join(__dirname, 'build', 'Release', 'velkor.node'));

// The library's threads are joined before the process's static objects
// are destroyed. A worker thread's end is the addon's own cleanup hook; the
// process's end is here (Node.js runs no cleanup hook for the main thread).
if (require('worker_threads').isMainThread) {
  process.once('exit', () => native.endProcess());
}

// The bytes of the file, which the library reads in place while the call
// runs. Those of a resizable ArrayBuffer could be taken away meanwhile (it
// may shrink), so they are copied; a SharedArrayBuffer is read through a
// view.
function bytes(buffer) {
  if (types.isSharedArrayBuffer(buffer)) {
    return new Uint8Array(buffer);
  }
  const store = ArrayBuffer.isView(buffer) ? buffer.buffer : buffer;
  if (types.isArrayBuffer(store) && store.resizable) {
    const view = ArrayBuffer.isView(buffer) ? new Uint8Array(store, buffer.byteOffset, buffer.byteLength)
      : new Uint8Array(store);
    return view.slice();
  }
  return buffer;
}

function input(args, name) {
  if (args === null || typeof args !== 'object') {
    throw new TypeError(`${name}() takes an object { buffer, ... }`);
  }
  // A Buffer has a `buffer` of its own (its ArrayBuffer, often Node's
  // shared pool of small buffers): taken for the file, it would be read
  // whole.
  if (ArrayBuffer.isView(args) || types.isAnyArrayBuffer(args)) {
    throw new TypeError(`${name}() takes an object { buffer, ... }, not the buffer itself: ${name}({ buffer })`);
  }
  if (args.buffer === undefined) {
    throw new TypeError(`${name}(): buffer is missing`);
  }
  if (args.onWarning !== undefined && typeof args.onWarning !== 'function') {
    throw new TypeError('onWarning must be a function');
  }
  return bytes(args.buffer);
}

// What the library warned of (damage it concealed, metadata left out): to
// onWarning, else as a process warning, as the velkor tool prints them.
function warn(warnings, onWarning) {
  for (const line of warnings) {
    if (onWarning) {
      onWarning(line);
    } else {
      process.emitWarning(line, 'VelkorWarning');
    }
  }
}

async function decoded(call, onWarning) {
  const { picture, warnings } = await call;
  warn(warnings, onWarning);
  return picture;
}

async function converted(call, onWarning) {
  const { file, warnings } = await call;
  warn(warnings, onWarning);
  return file;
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
  const merged = Object.assign({}, args, options, { item: image.item });
  if (merged.onWarning !== undefined && typeof merged.onWarning !== 'function') {
    throw new TypeError('onWarning must be a function');
  }
  return merged;
}

async function decode(args) {
  const buffer = input(args, 'decode');
  return decoded(native.decode(buffer, args), args.onWarning);
}

decode.all = async function all(args) {
  const opened = await native.open(input(args, 'decode.all'));
  return images(opened, (handle, image) => ({
    item: image.item,
    primary: image.primary,
    width: image.width,
    height: image.height,
    decode: async (options) => {
      const o = itemOptions(image, args, options);
      return decoded(native.decodeItem(handle, o), o.onWarning);
    },
  }));
};

async function convert(args) {
  const buffer = input(args, 'convert');
  return converted(native.convert(buffer, args), args.onWarning);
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
    convert: async () => {
      const o = itemOptions(image, args);
      return converted(native.convertItem(handle, o), o.onWarning);
    },
  }));
};

async function info(buffer) {
  if (buffer !== null && typeof buffer === 'object' && !ArrayBuffer.isView(buffer) &&
      !types.isAnyArrayBuffer(buffer) && buffer.buffer !== undefined) {
    throw new TypeError('info() takes the buffer itself, not { buffer }: info(buffer)');
  }
  return native.info(bytes(buffer));
}

module.exports = { decode, convert, info, version: native.version };
