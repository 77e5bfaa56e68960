// Reads a gain-map JPEG with @monogrid/gainmap-js (ISO 21496-1 metadata
// first, the hdrgm XMP otherwise, the gain map image through MPF) and
// prints what it found as one JSON line: the metadata and the sizes of the
// two JPEG images it cut out.
import { extractGainmapFromJPEG } from '@monogrid/gainmap-js';
import { readFileSync } from 'fs';

const file = new Uint8Array(readFileSync(process.argv[2]));
const { sdr, gainMap, metadata } = await extractGainmapFromJPEG(file);
console.log(JSON.stringify({ metadata, sdrBytes: sdr.length, gainMapBytes: gainMap.length }));
