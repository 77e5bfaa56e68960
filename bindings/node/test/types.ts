// Uses of the declarations that must type-check (tsc --strict --noEmit)
// with @types/node; the lines marked @ts-expect-error must not.
import { convert, decode, info, version, DecodedImage, Info, VelkorError } from 'velkor';

async function uses(buffer: Buffer): Promise<void> {
  const picture = await decode({ buffer, threads: 2, region: { x: 0, y: 0, width: 8, height: 8 }, item: 1, maxPixels: 1 << 24 });
  const samples: Uint8ClampedArray = picture.data;
  const area: number = picture.width * picture.height + samples.length;
  const hdr: DecodedImage = await decode({ buffer, hdr: true, headroom: 2, fit: { width: 256 }, onWarning: (line: string) => console.log(line) });
  const deep = hdr.data instanceof Uint16Array ? hdr.data : new Uint16Array(0);
  const frame = await decode({ buffer, frame: 3, track: 1 });
  const images = await decode.all({ buffer: new Uint8Array(buffer) });
  const first: DecodedImage = await images[0].decode({ region: { x: 1, y: 1, width: 2, height: 2 }, bitDepth: 16 });
  images.dispose();
  const jpeg: Buffer = await convert({ buffer: buffer.buffer as ArrayBuffer, format: 'JPEG', quality: 0.9, keepGainMap: false });
  const pngs = await convert.all({ buffer, format: 'PNG', bitDepth: 16, pngLevel: 9, chroma: 'bicubic', strict: true, fit: 128, embeddedThumbnail: false });
  const png: Buffer = await pngs[0].convert();
  const described: Info = await info(new DataView(buffer.buffer as ArrayBuffer));
  const top = described.images[0];
  const facts: (string | number | boolean | null | undefined)[] = [top.chroma, top.bitDepth, top.colour.matrix, top.exif,
    top.xmp, top.thumbnails[0].width, top.auxiliary[0].kind, top.codec, top.reason ?? '', version, area, first.width, jpeg.length,
    png.length, deep.length, top.gainMap?.headroom, top.gainMap?.iso?.gainMapMax[0], described.warnings[0], frame.width,
    described.tracks[0].frames, described.tracks[0].rate];
  try {
    // @ts-expect-error the format is 'JPEG' or 'PNG'
    await convert({ buffer, format: 'GIF' });
    // @ts-expect-error a buffer is needed
    await decode({ threads: 1 });
    // @ts-expect-error 8 or 16 bits
    await decode({ buffer, bitDepth: 12 });
  } catch (e) {
    facts.push((e as VelkorError).code);
  }
  console.log(facts);
}
void uses;
