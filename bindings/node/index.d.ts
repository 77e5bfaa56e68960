// Type declarations of the velkor package: HEIC/HEIF photos decoded by the
// native Velkor photo library, off the event loop.

/// <reference types="node" />

/** The bytes of a HEIF file. They are copied when the call is made. */
export type Input = Buffer | ArrayBuffer | ArrayBufferView;

/** A rectangle of the picture as shown (after rotation, mirroring and clean aperture). */
export interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface DecodeOptions {
  /**
   * Threads for this call. Absent or 0: the call shares the package's
   * threads (one per core) with every other call; N: N threads of its own
   * (1: the thread of libuv's pool that runs the call).
   */
  threads?: number;
  /** Decode only this part of the picture: the tiles outside it are not decoded. */
  region?: Region;
  /** The item ID of the image to decode (see info()); absent or 0: the primary image. */
  item?: number;
  /** Pictures of more samples than this are refused before anything is allocated (default 2^28). */
  maxPixels?: number;
}

export interface DecodeArguments extends DecodeOptions {
  buffer: Input;
}

/** A decoded picture: RGBA, 8 bits per sample, rows top to bottom, no padding. */
export interface DecodedImage {
  width: number;
  height: number;
  data: Uint8ClampedArray;
}

/** An image of decode.all(). */
export interface Image {
  item: number;
  primary: boolean;
  width: number;
  height: number;
  /** Decodes this image, with the options of decode.all() and these. */
  decode(options?: DecodeOptions): Promise<DecodedImage>;
}

/** The top-level images of a file. */
export interface ImageList<T> extends Array<T> {
  /** Frees the file now rather than when the list is collected; decodes already started finish. */
  dispose(): void;
}

export interface ConvertArguments extends DecodeArguments {
  format: 'JPEG' | 'PNG';
  /** JPEG quality from 0 to 1 (as heic-convert takes it): Math.floor(quality * 100), at least 1. Default 0.92. */
  quality?: number;
}

/** An image of convert.all(). */
export interface Converter {
  item: number;
  primary: boolean;
  width: number;
  height: number;
  convert(): Promise<Buffer>;
}

/** What every image of info() says of itself. Sizes are as shown. */
export interface ImageDescription {
  item: number;
  /** The item type: 'hvc1', 'grid', 'iovl', 'iden', 'av01', 'jpeg', ... */
  type: string;
  width: number;
  height: number;
  /** Bits per sample of the coded luma; null when the file does not say. */
  bitDepth: number | null;
  chroma: '4:0:0' | '4:2:0' | '4:2:2' | '4:4:4' | null;
  decodable: boolean;
  /** Why the library does not decode it (what decode() would reject with). */
  reason?: string;
}

export interface AuxiliaryImage extends ImageDescription {
  kind: 'alpha' | 'depth' | 'other';
  /** The auxiliary type's URN. */
  urn: string;
}

export interface Colour {
  /** ITU-T H.273 code points of the file's nclx; 2 (unspecified) without one. */
  primaries: number;
  transfer: number;
  matrix: number;
  fullRange: boolean;
  /** Whether the file has an ICC profile for the image. */
  icc: boolean;
}

export interface TopLevelImage extends ImageDescription {
  primary: boolean;
  hasAlpha: boolean;
  premultipliedAlpha: boolean;
  colour: Colour;
  exif: boolean;
  xmp: boolean;
  thumbnails: ImageDescription[];
  auxiliary: AuxiliaryImage[];
}

export interface Info {
  /** The primary image's item ID. */
  primary: number;
  /** The top-level images in file order, the primary among them. */
  images: TopLevelImage[];
}

/**
 * A failure of the library: the message is its one line; the code is
 * ERR_VELKOR_INVALID_ARGUMENT, ERR_VELKOR_IO, ERR_VELKOR_UNSUPPORTED,
 * ERR_VELKOR_BAD_FILE, ERR_VELKOR_OUT_OF_MEMORY or ERR_VELKOR_DECODER_UNAVAILABLE
 * (libavcodec is missing or cannot be loaded). Wrong arguments reject
 * with a TypeError or RangeError instead.
 */
export interface VelkorError extends Error {
  code: string;
}

export interface Decode {
  /** Decodes the primary image (or `item`) to RGBA. */
  (args: DecodeArguments): Promise<DecodedImage>;
  /** The file's top-level images, each with its own decode(). */
  all(args: DecodeArguments): Promise<ImageList<Image>>;
}

export interface Convert {
  /** Decodes the primary image (or `item`) and encodes it as a JPEG or PNG file. */
  (args: ConvertArguments): Promise<Buffer>;
  /** The file's top-level images, each with its own convert(). */
  all(args: ConvertArguments): Promise<ImageList<Converter>>;
}

export const decode: Decode;
export const convert: Convert;
/** Describes the file without decoding it. */
export function info(buffer: Input): Promise<Info>;
/** The photo library's version, "MAJOR.MINOR.PATCH". */
export const version: string;
