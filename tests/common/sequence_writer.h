#pragma once

// Image sequences for tests and benchmarks: a moving synthetic picture
// encoded with the x265 or x264 program (intra and predicted pictures, B
// pictures reordered) or with ffmpeg's libaom-av1 (temporal units of OBUs), muxed as a 'pict' (or 'vide') track of an 'msf1' file
// in the ISO/IEC 14496-12 structure: ftyp, moov (mvhd, trak with tkhd, edts,
// mdia with mdhd, hdlr, minf with vmhd, dinf and the sample table) and mdat.
// The layout options write the same samples in the table's variants.

#include <cstdint>
#include <string>
#include <vector>

namespace VelkorTest {

enum class SequenceCodec { Hevc, Avc, Av1 };

struct SequenceEncoding {
    SequenceCodec codec = SequenceCodec::Hevc;
    uint32_t width = 64, height = 48;
    uint32_t frames = 8;
    int bframes = 0;      // B pictures between the others (decoding order differs from presentation)
    int keyint = 1000;    // frames from one intra (sync) picture to the next
    int qp = 30;
    std::string preset = "ultrafast";
    bool texture = false; // pseudo-random detail that moves too (a realistic bit rate)
};

// Samples in decoding order: the NAL units of one picture with 4-byte
// length fields, the parameter sets in the configuration record only; or
// (AV1) a temporal unit's OBUs without its temporal delimiter.
struct CodedSequence {
    SequenceCodec codec = SequenceCodec::Hevc;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> config; // hvcC, avcC or av1C payload
    std::vector<std::vector<uint8_t>> samples;
    std::vector<bool> sync;      // intra (IDR) pictures
    std::vector<uint32_t> rank;  // each sample's place in presentation order
};

// The picture of frame `frame`: the synthetic picture (heif_writer's)
// moving two samples a frame to the right and one down.
uint16_t SequenceSample(uint32_t frame, int plane, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                        bool texture);

// Encodes the frames with x265, x264 or libaom (8-bit 4:2:0; B pictures
// and the preset are x265's and x264's); presentation ranks from
// libavcodec decoding the stream. Throws std::runtime_error on failure.
CodedSequence EncodeSequence(const SequenceEncoding& encoding, const std::string& workDir);

struct SequenceLayout {
    std::string majorBrand = "msf1";
    std::string handler = "pict";
    uint32_t trackId = 1;
    uint32_t movieTimescale = 1000;
    uint32_t timescale = 90000;
    uint32_t delta = 3600;              // each sample's duration (25 frames a second)
    std::vector<uint32_t> durations;    // per sample, in place of delta when given
    uint32_t samplesPerChunk = 0;       // 0: all in one chunk
    bool co64 = false;                  // 64-bit chunk offsets
    bool stz2 = false;                  // 16-bit compact sample sizes
    bool writeStss = true;              // when some sample is not a sync sample
    bool cttsVersion1 = false;          // signed offsets: the first frame at composition time 0
    enum class Edits { None, Shift, EmptyThenShift } edits = Edits::None; // Shift: one edit from the first frame
    std::string sampleEntry;            // in place of hvc1 / avc1
    bool nclx = false;                  // a 'colr' nclx box in the sample entry (BT.709, limited range)
    bool withImage = false;             // also a 'meta' box with the first sample as the primary image item
    int32_t matrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
};

// The whole file.
std::vector<uint8_t> WriteSequence(const CodedSequence& sequence, const SequenceLayout& layout = SequenceLayout());

// The reference: ffmpeg's frames of the file's first video track, raw
// 8-bit 4:2:0 (it reads a sequence file as MP4), every frame it decodes, no
// rate conversion; each of frameBytes bytes. Empty when ffmpeg fails.
std::vector<std::string> FfmpegFrames(const std::string& path, size_t frameBytes);

// The frames of a YUV4MPEG2 stream of frames of frameBytes bytes, without
// their headers; throws when a frame does not begin with "FRAME\n". The
// stream header goes to *header.
std::vector<std::string> Y4MFrames(const std::string& y4m, size_t frameBytes, std::string* header = nullptr);

} // namespace VelkorTest
