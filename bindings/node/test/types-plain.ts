// Uses of the declarations that must type-check (tsc --strict --noEmit)
// without @types/node: no Buffer, no process.
import { convert, decode, info, DecodedImage } from 'velkor';

export async function uses(bytes: Uint8Array): Promise<number> {
  const picture = await decode({ buffer: bytes });
  const samples: Uint8ClampedArray = picture.data;
  const deep: DecodedImage = await decode({ buffer: bytes.buffer, bitDepth: 16 });
  const file: Uint8Array = await convert({ buffer: new DataView(bytes.buffer), format: 'PNG' });
  const described = await info(bytes);
  return samples.length + deep.width + file.length + described.images.length;
}
