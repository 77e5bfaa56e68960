// Type declarations of the velkor package: HEIC/HEIF photos decoded by the
// native Velkor photo library, off the event loop.

// They type-check without @types/node: where it is installed, the results
// of convert() are Node's Buffer; without it, the Uint8Array that Buffer
// extends.

/** Node's Buffer where @types/node declares it, else Uint8Array. */
export type NodeBuffer = typeof globalThis extends { Buffer: { alloc(size: number): infer B } } ? B : Uint8Array;

/**
 * The bytes of a HEIF file: a Buffer, typed array, DataView or ArrayBuffer.
 * They are read in place while the call runs (not copied), so they must not
 * be changed until its Promise settles.
 */
export type Input = ArrayBuffer | ArrayBufferView | SharedArrayBuffer;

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
  /**
   * Scale the picture as shown (or its region) down to the largest size of its
   * aspect inside a box: W (W x W) or { width, height } (a side left out is
   * not bounded); never up. Where the file's thumbnail is as large and of the
   * picture's aspect, it stands in.
   */
  fit?: number | { width?: number; height?: number };
  /** With fit: false to always scale the picture itself, never the file's thumbnail (default true). */
  embeddedThumbnail?: boolean;
  /** The item ID of the image to decode (see info()); absent or 0: the primary image. */
  item?: number;
  /**
   * A frame of an image sequence (bursts, animations) in place of an image
   * item: 0 is the first shown. A file without image items gives its first
   * frame without it.
   */
  frame?: number;
  /** The track of `frame` (see info().tracks); absent: the file's default track. */
  track?: number;
  /** Pictures of more samples than this are refused before anything is allocated (default 2^28). */
  maxPixels?: number;
  /** How subsampled chroma is brought to full resolution: repeated (default, as heic-decode does) or interpolated. */
  chroma?: 'nearest' | 'bilinear' | 'bicubic';
  /** Refuse a picture in which the decoder concealed damage (else it is a warning). */
  strict?: boolean;
  /**
   * The HDR rendition of a photo with a gain map: 16-bit RGBA in BT.2100 PQ
   * (SDR white at 203 cd/m2), in the base image's primaries; the SDR
   * picture in PQ without a gain map.
   */
  hdr?: boolean;
  /** With hdr: the display's headroom in stops above SDR white, 0 to 16 (default: the file's). */
  headroom?: number;
  /**
   * Receives each warning (damage the decoder concealed, metadata left out),
   * the line velkor prints; without it they are process warnings
   * (process.emitWarning, type 'VelkorWarning').
   */
  onWarning?: (line: string) => void;
}

export interface PictureOptions extends DecodeOptions {
  /** 8 (default) or 16 bits per sample (16 with hdr): data a Uint8ClampedArray or a Uint16Array. */
  bitDepth?: 8 | 16;
}

export interface DecodeArguments extends PictureOptions {
  buffer: Input;
}

/**
 * A decoded picture: RGBA, rows top to bottom, no padding; 8 bits per
 * sample (a Uint8ClampedArray), or 16 (a Uint16Array, 0 to 65535) with
 * bitDepth 16 or hdr.
 */
export interface DecodedImage {
  width: number;
  height: number;
  data: Uint8ClampedArray | Uint16Array;
}

/** A picture of 8 bits per sample, as decode() gives it without bitDepth 16 or hdr. */
export interface DecodedImage8 extends DecodedImage {
  data: Uint8ClampedArray;
}

/** An image of decode.all(). */
export interface Image {
  item: number;
  primary: boolean;
  width: number;
  height: number;
  /** Decodes this image, with the options of decode.all() and these. */
  decode(options?: PictureOptions): Promise<DecodedImage>;
}

/** The top-level images of a file. */
export interface ImageList<T> extends Array<T> {
  /** Frees the file now rather than when the list is collected; decodes already started finish. */
  dispose(): void;
}

export interface ConvertArguments extends DecodeOptions {
  buffer: Input;
  format: 'JPEG' | 'PNG';
  /** JPEG quality from 0 to 1 (as heic-convert takes it): Math.floor(quality * 100), at least 1. Default 0.92. */
  quality?: number;
  /** PNG: 8 bits per sample (default, as heic-convert writes) or 16; the HDR rendition is 16. JPEG: 8. */
  bitDepth?: 8 | 16;
  /** PNG compression, 0 (stored) to 9 (smallest); default 6. */
  pngLevel?: number;
  /** The file's Exif, XMP and ICC profile into the output (default true). */
  metadata?: boolean;
  /**
   * JPEG of a photo with an HDR gain map: an Ultra HDR / ISO 21496-1 JPEG that
   * keeps it (default true), or the SDR picture alone.
   */
  keepGainMap?: boolean;
}

/** An image of convert.all(). */
export interface Converter {
  item: number;
  primary: boolean;
  width: number;
  height: number;
  convert(): Promise<NodeBuffer>;
}

/** What every image of info() says of itself. Sizes are as shown. */
export interface ImageDescription {
  item: number;
  /** The item type: 'hvc1', 'grid', 'iovl', 'iden', 'av01', 'jpeg', ... */
  type: string;
  width: number;
  height: number;
  /** How its pictures are coded (a derived image's: its first input's); null when it cannot be decoded. */
  codec: 'HEVC' | 'AV1' | 'AVC' | 'JPEG' | null;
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

/** An HDR gain map, as velkor info shows it. */
export interface GainMap {
  kind: 'apple' | 'iso';
  /** The gain map's image item and size. */
  item: number;
  width: number;
  height: number;
  /** Whether an HDR decode applies it and a JPEG keeps it. */
  usable: boolean;
  /** Usable: how far the HDR rendition reaches above SDR white, in stops. */
  headroom?: number;
  /** Not usable: why. */
  problem?: string;
  /** Apple: the XMP's HDRGainMap:HDRGainMapVersion and the maker note's tags 33 and 48 (null when absent). */
  apple?: { version: string; makerNote33: number | null; makerNote48: number | null };
  /** ISO 21496-1: the 'tmap' item and its metadata (headrooms and the map's range in stops; one value per channel). */
  iso?: {
    tmapItem: number;
    minimumVersion: number;
    writerVersion: number;
    multiChannel: boolean;
    useBaseColourSpace: boolean;
    backwardDirection: boolean;
    baseHdrHeadroom: number;
    alternateHdrHeadroom: number;
    gainMapMin: number[];
    gainMapMax: number[];
    gamma: number[];
    baseOffset: number[];
    alternateOffset: number[];
  };
}

export interface TopLevelImage extends ImageDescription {
  primary: boolean;
  hasAlpha: boolean;
  premultipliedAlpha: boolean;
  colour: Colour;
  /** Whether the file has Exif and XMP for it (one that cannot be read is a warning). */
  exif: boolean;
  xmp: boolean;
  /** The HDR gain map, or null. */
  gainMap: GainMap | null;
  thumbnails: ImageDescription[];
  auxiliary: AuxiliaryImage[];
}

/** A track of the file: an image sequence ('pict') or a video ('vide'); other tracks are listed, not decodable. */
export interface Track {
  track: number;
  handler: string;
  /** The samples' sample entry type: 'hvc1', 'hev1', 'avc1', 'av01', ... */
  codec: string;
  width: number;
  height: number;
  /** The frames shown (after the track's edit list). */
  frames: number;
  timescale: number;
  /** Of all frames, in seconds. */
  duration: number;
  /** Frames a second; null when the track does not say. */
  rate: number | null;
  bitDepth: number | null;
  chroma: '4:0:0' | '4:2:0' | '4:2:2' | '4:4:4' | null;
  /** The track decoded when `track` is not given. */
  default: boolean;
  decodable: boolean;
  reason?: string;
}

export interface Info {
  /** The item ID of the image a viewer shows. */
  primary: number;
  /** The top-level images in file order, the primary among them. */
  images: TopLevelImage[];
  /** The tracks in file order. */
  tracks: Track[];
  /** What could not be read (metadata), one line each; info() goes on, as velkor info does. */
  warnings: string[];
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
  /** Decodes the primary image (or `item`) to RGBA, 8 bits per sample. */
  (args: DecodeArguments & { bitDepth?: 8; hdr?: false }): Promise<DecodedImage8>;
  /** Decodes the primary image (or `item`) to RGBA. */
  (args: DecodeArguments): Promise<DecodedImage>;
  /** The file's top-level images, each with its own decode(). */
  all(args: DecodeArguments): Promise<ImageList<Image>>;
}

export interface Convert {
  /** Decodes the primary image (or `item`) and encodes it as a JPEG or PNG file. */
  (args: ConvertArguments): Promise<NodeBuffer>;
  /** The file's top-level images, each with its own convert(). */
  all(args: ConvertArguments): Promise<ImageList<Converter>>;
}

export const decode: Decode;
export const convert: Convert;
/** Describes the file without decoding it. */
export function info(buffer: Input): Promise<Info>;
/** The photo library's version, "MAJOR.MINOR.PATCH". */
export const version: string;
