#pragma once

// What both grid decoder harnesses read from their input: the grid format
// (picture size, tile size, extradata, frame rate) and the packet. The
// layout:
//
//   byte 0        extradata: bits 0-1 kind (0 hvcC of 23 bytes whose length
//                 size is bits 2-3 + 1; 1 Annex B parameter sets; 2 the next
//                 N bytes, N = byte 1; 3 none); bit 4: sizes are 32-bit
//                 fields (else 16-bit); bit 5: tile sizes are 64-bit fields;
//                 bit 6: key frame
//   byte 1        N (for kind 2)
//   ...           picture width, height; tile width, height (big-endian)
//   4 bytes       frame rate num, den (signed 16-bit each)
//   6 bytes       packet pts, dts (16-bit each), duration (16-bit)
//   N bytes       the extradata, kind 2
//   then          harness-specific fields (see the harness), then the payload
//
// The harness plays the host, which hands the grid decoder formats its
// demuxer has checked: a picture of more than the harness's budget of
// samples that the host could allocate is shrunk into 256x256, so that the fuzzer
// spends its time on the logic and not on filling large canvases. Sizes the
// host cannot allocate at all (over FFmpeg's image limit, above INT_MAX, 0)
// are kept: the decoder must refuse them itself.

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "Conf/FormatCodecVideo.h"
#include "Core/Ratio.h"
#include "FuzzInput.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"

namespace GridFuzz {

using FuzzInput::Bytes;

struct GridInput {
    uint32_t width = 0, height = 0;
    int64_t tileWidth = 0, tileHeight = 0;
    bool hasExtradata = true;
    Bytes extradata;
    Velkor::Ratio fps{1, 1};
    bool key = false;
    int64_t pts = 0, dts = 0, duration = 0;
};

inline GridInput ReadGridInput(FuzzInput::Reader& r, uint64_t pictureBudget)
{
    GridInput in;
    const uint8_t mode = r.Byte();
    const uint8_t extradataSize = r.Byte();
    const size_t sizeBytes = (mode & 0x10) != 0 ? 4 : 2;
    in.width = static_cast<uint32_t>(r.Take(sizeBytes));
    in.height = static_cast<uint32_t>(r.Take(sizeBytes));
    const size_t tileBytes = (mode & 0x20) != 0 ? 8 : sizeBytes;
    in.tileWidth = static_cast<int64_t>(r.Take(tileBytes));
    in.tileHeight = static_cast<int64_t>(r.Take(tileBytes));
    in.fps.num = static_cast<int16_t>(r.Take(2));
    in.fps.den = static_cast<int16_t>(r.Take(2));
    in.pts = static_cast<int16_t>(r.Take(2));
    in.dts = static_cast<int16_t>(r.Take(2));
    in.duration = static_cast<int16_t>(r.Take(2));
    in.key = (mode & 0x40) != 0;
    switch (mode & 3) {
    case 0: {
        // configurationVersion 1, 20 bytes of fields, byte 21 with
        // lengthSizeMinusOne, no arrays.
        in.extradata.assign(23, 0);
        in.extradata[0] = 1;
        in.extradata[21] = static_cast<uint8_t>(0xFC | ((mode >> 2) & 3));
        break;
    }
    case 1:
        in.extradata = {0x00, 0x00, 0x00, 0x01, 0x40, 0x01, 0x0C};
        break;
    case 2:
        in.extradata = r.Run(extradataSize);
        break;
    default:
        in.hasExtradata = false;
        break;
    }
    // The host's budget: shrink a picture its frames could hold but need
    // not (frames are bounded by what an int line size and the memory hold,
    // not by av_image_check_size).
    const uint64_t samples = uint64_t(in.width) * in.height;
    if (samples > pictureBudget && in.width <= INT32_MAX && in.height <= INT32_MAX) {
        in.width = 1 + in.width % 256;
        in.height = 1 + in.height % 256;
    }
    return in;
}

inline Velkor::SP<Velkor::Conf::FormatCodecVideo> MakeFormat(const GridInput& in)
{
    using namespace Velkor;
    SP<Conf::FormatCodecVideo> format = Conf::FormatCodecVideo::Create(Conf::IFormatCodecVideo::CODEC_ID_HEVC);
    format->InitByPixelAspect(in.width, in.height, 1, 1);
    format->GetProperties().SetChildT(Conf::TAG_FPS, in.fps);
    format->GetCodecProperties().SetChildT(Conf::TAG_HEIF_GRID_WIDTH, static_cast<long long>(in.tileWidth));
    format->GetCodecProperties().SetChildT(Conf::TAG_HEIF_GRID_HEIGHT, static_cast<long long>(in.tileHeight));
    if (in.hasExtradata) {
        format->SetExtradata(FuzzInput::ExactBlob(in.extradata));
    }
    return format;
}

// The failures Open declares, and whether it is expected to fail with one:
// the sizes it refuses, a missing extradata, and what GetHvccNALULengthSize
// says of the extradata (ISO/IEC 14496-15 8.3.3.1: byte 21's low two bits;
// a record of 22 bytes or fewer has none).
#define GRID_OPEN_MESSAGES                                                                                      \
    "Grid tile size and picture width must be non-zero", "Grid column count does not fit in 32 bits",          \
        "No extradata was found", "Not enougth data to determine HEVC header type",                             \
        "Not enougth data to determine h264 format type", "Not enougth data to determine HEVC NALU length size"

inline std::string ExpectedOpenFailure(const GridInput& in, size_t& lengthSize)
{
    const uint32_t tw = static_cast<uint32_t>(in.tileWidth);
    const uint32_t th = static_cast<uint32_t>(in.tileHeight);
    if (in.width == 0 || tw == 0 || th == 0) {
        return "Grid tile size and picture width must be non-zero";
    }
    const uint64_t columns = (uint64_t(in.width) + tw - 1) / tw;
    if (static_cast<int32_t>(static_cast<int64_t>(columns)) < 1) {
        return "Grid column count does not fit in 32 bits";
    }
    if (!in.hasExtradata) {
        return "No extradata was found";
    }
    const Bytes& e = in.extradata;
    if (e.empty()) {
        return "Not enougth data to determine HEVC header type";
    }
    bool record = e[0] == 1;
    if (!record) {
        if (e.size() < 4) {
            return "Not enougth data to determine h264 format type";
        }
        const bool annexB = (e[0] == 0 && e[1] == 0 && e[2] == 1) || (e[0] == 0 && e[1] == 0 && e[2] == 0 && e[3] == 1);
        record = !annexB;
        for (size_t i = 0; record && i < e.size(); ++i) {
            if (e[i] != 0) {
                record = e[i] == 1;
                break;
            }
        }
    }
    if (!record) {
        lengthSize = 0;
        return std::string();
    }
    if (e.size() <= 22) {
        return "Not enougth data to determine HEVC NALU length size";
    }
    lengthSize = (e[21] & 3) + 1;
    return std::string();
}

// The tile packets the decoder must hand its tile decoder for a payload, as
// ISO/IEC 23008-12 and ITU-T H.265 7.3.6.1 state them: the coded slices in
// payload order, a slice with first_slice_segment_in_pic_flag 0 joining the
// tile before it; each unit with its length field, or with 00 00 01.
// Empty with `refused` set when the length-prefixed scanner refuses it.
inline std::vector<Bytes> ExpectedTilePackets(const Bytes& payload, size_t lengthSize, bool& refused)
{
    using namespace Velkor::Proc::CodecParsers;
    std::vector<std::pair<const uint8_t*, size_t>> units;
    refused = false;
    if (lengthSize != 0) {
        try {
            FindMP4Nalus<const uint8_t>(payload.data(), payload.size(), units, lengthSize);
        } catch (const std::logic_error&) {
            refused = true;
            return {};
        }
    } else {
        FindAnnexBNalus(payload.data(), payload.size(), units);
    }
    const size_t prefix = lengthSize != 0 ? lengthSize : 3;
    std::vector<Bytes> tiles;
    for (const auto& u : units) {
        if (!IsVclNalu(u)) {
            continue;
        }
        const bool begins = u.second < 3 || (u.first[2] & 0x80) != 0;
        if (tiles.empty() || begins) {
            tiles.emplace_back();
        }
        tiles.back().insert(tiles.back().end(), u.first - prefix, u.first + u.second);
    }
    return tiles;
}

} // namespace GridFuzz
