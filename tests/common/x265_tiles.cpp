/*
 * Encodes synthetic tiles with libx265 so that each one becomes a single, independently decodable
 * IDR slice. TileSample computes the picture content from coordinates alone, and EncodeTiles feeds
 * it to one encoder, tile after tile. The parameter sets are taken once, before the first tile,
 * and are shared by all slices. Units are stored without start codes, leaving the framing to the
 * user of the result.
 */
#include "x265_tiles.h"

#include <memory>
#include <stdexcept>

#include <x265.h>

namespace VelkorTest {

namespace {

const char* CspName(TileChroma chroma)
{
    switch (chroma) {
    case TileChroma::Gray: return "i400";
    case TileChroma::Yuv420: return "i420";
    case TileChroma::Yuv422: return "i422";
    case TileChroma::Yuv444: return "i444";
    }
    return "i420";
}

// Must agree with CspName: the name configures the encoder, while this value describes the
// pictures handed to it.
int CspValue(TileChroma chroma)
{
    switch (chroma) {
    case TileChroma::Gray: return X265_CSP_I400;
    case TileChroma::Yuv420: return X265_CSP_I420;
    case TileChroma::Yuv422: return X265_CSP_I422;
    case TileChroma::Yuv444: return X265_CSP_I444;
    }
    return X265_CSP_I420;
}

// Horizontal and vertical chroma subsampling shifts.
void ChromaShift(TileChroma chroma, int& sx, int& sy)
{
    // 4:2:2 halves only the width, 4:2:0 both directions. Gray gets zero shifts, which go unused
    // because it has no chroma planes.
    sx = (chroma == TileChroma::Yuv420 || chroma == TileChroma::Yuv422) ? 1 : 0;
    sy = chroma == TileChroma::Yuv420 ? 1 : 0;
}

std::vector<uint8_t> StripStartCode(const uint8_t* data, uint32_t size)
{
    uint32_t skip = 0;
    // The two forms cannot be confused, as the third byte is 0 in the long one and 1 in the short
    // one. Data with neither prefix is copied whole.
    if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        skip = 4;
    } else if (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
        skip = 3;
    }
    return std::vector<uint8_t>(data + skip, data + size);
}

// Owns the libx265 objects, so EncodeTiles can throw at any stage. The pointers start as null and
// only those already set are released, through the same api table that made them; the encoder is
// closed before its parameters are freed.
struct Encoder {
    const x265_api* api = nullptr;
    x265_param* param = nullptr;
    x265_encoder* encoder = nullptr;
    x265_picture* picture = nullptr;
    ~Encoder()
    {
        if (api) {
            if (picture) api->picture_free(picture);
            if (encoder) api->encoder_close(encoder);
            if (param) api->param_free(param);
        }
    }
};

void Parse(const x265_api* api, x265_param* param, const char* name, const std::string& value)
{
    // Nonzero covers both an unknown option name and a value that libx265 rejects.
    if (api->param_parse(param, name, value.c_str()) != 0) {
        throw std::runtime_error(std::string("x265: bad option --") + name + " " + value);
    }
}

} // namespace

std::string X265Unsupported(int bitDepth)
{
    if (!x265_api_get(bitDepth)) {
        return "this libx265 cannot encode at " + std::to_string(bitDepth) + " bits";
    }
    return std::string();
}

uint16_t TileSample(int tile, int plane, int x, int y, int bitDepth, bool texture)
{
    // 8-bit design values scaled to the bit depth. Levels stay inside the
    // limited range so the decoded picture is far from black.
    int value;
    if (plane == 0) {
        const int base = 40 + (tile * 53) % 150;
        const int period = 3 + tile % 5;
        // Stripes of tile-dependent width, shifted every 4 lines, plus a 16-step ramp. For tile 0
        // the base is 40 and the period 3, so x = 3, y = 0 gives 40 + 24 + 3 = 67.
        value = base + ((x / period + y / 4) % 2) * 24 + (x + 2 * y) % 16;
    } else {
        const int base = plane == 1 ? 64 + (tile * 29) % 128 : 192 - (tile * 41) % 128;
        value = base + ((x + y) / 8) % 8;
    }
    if (texture) {
        // The noise is a hash of tile, plane and position, not a random generator, so the same
        // arguments give the same sample on every call. Unsigned wraparound is intended, and h %
        // 13 - 6 lies between -6 and 6.
        uint32_t h = static_cast<uint32_t>(tile * 7919 + plane * 104729 + x * 2654435761u + y * 40503u);
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        value += static_cast<int>(h % 13) - 6;
    }
    value = value < 16 ? 16 : (value > 235 ? 235 : value);
    // The shift keeps levels in proportion: 67 becomes 268 at 10 bits, and the limit 235 becomes
    // 940. bitDepth must be at least 8.
    return static_cast<uint16_t>(value << (bitDepth - 8));
}

// Sets up one encoder, collects its parameter sets, then submits the tiles and drains what is
// still queued. Any failure throws, and Encoder's destructor cleans up.
EncodedTiles EncodeTiles(const TileEncodeOptions& options)
{
    Encoder e;
    e.api = x265_api_get(options.bitDepth);
    if (!e.api) {
        throw std::runtime_error(X265Unsupported(options.bitDepth));
    }
    const x265_api* api = e.api;
    e.param = api->param_alloc();
    if (!e.param || api->param_default_preset(e.param, options.preset, nullptr) != 0) {
        throw std::runtime_error("x265: cannot set up parameters");
    }
    x265_param* p = e.param;
    // The command-line equivalent: --input-res WxH --input-csp C --output-depth D
    // --frames N --keyint 1 --no-open-gop --bframes 0 --no-info
    // --no-repeat-headers --annexb --ctu S --qp Q
    Parse(api, p, "input-res", std::to_string(options.tileWidth) + "x" + std::to_string(options.tileHeight));
    Parse(api, p, "input-csp", CspName(options.chroma));
    Parse(api, p, "fps", "1");
    // A key picture every frame makes each tile decodable without the others.
    Parse(api, p, "keyint", "1");
    Parse(api, p, "min-keyint", "1");
    Parse(api, p, "open-gop", "0");
    // Without B-frames pictures come out in input order, which is what lets slices[i] stand for
    // tile i.
    Parse(api, p, "bframes", "0");
    Parse(api, p, "info", "0");
    // Keeps the parameter sets out of the pictures; encoder_headers below delivers them instead.
    Parse(api, p, "repeat-headers", "0");
    Parse(api, p, "annexb", "1");
    Parse(api, p, "ctu", std::to_string(options.ctuSize));
    Parse(api, p, "qp", std::to_string(options.qp));
    Parse(api, p, "log-level", "error");
    // Must match the depth that the api table was requested for.
    p->internalBitDepth = options.bitDepth;
    p->totalFrames = options.tileCount; // --frames

    e.encoder = api->encoder_open(p);
    if (!e.encoder) {
        throw std::runtime_error(std::string("x265: cannot open an encoder for ") + CspName(options.chroma) +
                                 " at " + std::to_string(options.bitDepth) + " bits");
    }

    EncodedTiles out;
    x265_nal* nals = nullptr;
    uint32_t nalCount = 0;
    if (api->encoder_headers(e.encoder, &nals, &nalCount) < 0) {
        throw std::runtime_error("x265: cannot write the parameter sets");
    }
    for (uint32_t i = 0; i < nalCount; ++i) {
        std::vector<uint8_t> unit = StripStartCode(nals[i].payload, nals[i].sizeBytes);
        switch (nals[i].type) {
        case NAL_UNIT_VPS: out.vps = unit; break;
        case NAL_UNIT_SPS: out.sps = unit; break;
        case NAL_UNIT_PPS: out.pps = unit; break;
        default: break;
        }
    }
    if (out.vps.empty() || out.sps.empty() || out.pps.empty()) {
        throw std::runtime_error("x265: parameter sets missing");
    }

    // Takes the coded slice of every picture the encoder hands out.
    auto collect = [&](uint32_t count) {
        int slicesOfPicture = 0;
        for (uint32_t i = 0; i < count; ++i) {
            // Types below NAL_UNIT_VPS are slice data; others, such as SEI messages, are skipped.
            // The payload is copied at once because it belongs to the encoder and does not outlive
            // the next encode call.
            if (nals[i].type < NAL_UNIT_VPS) {
                if (nals[i].type != NAL_UNIT_CODED_SLICE_IDR_W_RADL && nals[i].type != NAL_UNIT_CODED_SLICE_IDR_N_LP) {
                    throw std::runtime_error("x265: a tile is not an IDR picture");
                }
                out.slices.push_back(StripStartCode(nals[i].payload, nals[i].sizeBytes));
                ++slicesOfPicture;
            }
        }
        // A call returns at most one picture, so any count but 1 would break the match between
        // slices and tiles.
        if (slicesOfPicture != 1) {
            throw std::runtime_error("x265: expected one slice per tile");
        }
    };

    e.picture = api->picture_alloc();
    // picture_init fills in defaults, so the depth, color space and planes have to be set after
    // it.
    api->picture_init(p, e.picture);
    int sx = 0, sy = 0;
    ChromaShift(options.chroma, sx, sy);
    const int planes = options.chroma == TileChroma::Gray ? 1 : 3;
    const int bytesPerSample = options.bitDepth > 8 ? 2 : 1;
    std::vector<std::vector<uint8_t>> storage(planes);
    e.picture->bitDepth = options.bitDepth;
    e.picture->colorSpace = CspValue(options.chroma);
    for (int tile = 0; tile < options.tileCount; ++tile) {
        for (int plane = 0; plane < planes; ++plane) {
            // Rounds up so that an odd size keeps its last chroma sample: width 65 in 4:2:0 gives
            // (65 + 1) >> 1 = 33.
            const int w = plane == 0 ? options.tileWidth : (options.tileWidth + (1 << sx) - 1) >> sx;
            const int h = plane == 0 ? options.tileHeight : (options.tileHeight + (1 << sy) - 1) >> sy;
            storage[plane].assign(static_cast<size_t>(w) * h * bytesPerSample, 0);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const uint16_t v = TileSample(tile, plane, x, y, options.bitDepth, options.texture);
                    const size_t at = (static_cast<size_t>(y) * w + x) * bytesPerSample;
                    if (bytesPerSample == 2) {
                        storage[plane][at] = static_cast<uint8_t>(v & 0xFF);
                        storage[plane][at + 1] = static_cast<uint8_t>(v >> 8);
                    } else {
                        storage[plane][at] = static_cast<uint8_t>(v);
                    }
                }
            }
            e.picture->planes[plane] = storage[plane].data();
            // The stride is in bytes, not samples, hence the factor for two-byte samples.
            e.picture->stride[plane] = w * bytesPerSample;
        }
        e.picture->pts = tile;
        const int got = api->encoder_encode(e.encoder, &nals, &nalCount, e.picture, nullptr);
        if (got < 0) {
            throw std::runtime_error("x265: encoding failed");
        }
        // Zero is no error: the encoder may hold pictures back and hand them out on later calls or
        // in the flush loop.
        if (got > 0) {
            collect(nalCount);
        }
    }
    for (;;) {
        // A null picture means no more input; repeat until the encoder has nothing left to return.
        const int got = api->encoder_encode(e.encoder, &nals, &nalCount, nullptr, nullptr);
        if (got < 0) {
            throw std::runtime_error("x265: flushing failed");
        }
        if (got == 0) {
            break;
        }
        collect(nalCount);
    }
    if (static_cast<int>(out.slices.size()) != options.tileCount) {
        throw std::runtime_error("x265: wrong number of tiles");
    }
    return out;
}

} // namespace VelkorTest

// libx265 3.5 loses a FrameFilter buffer per encoder (its own command line
// does too: 1168 bytes "definitely lost" under valgrind for one frame). The
// leak is not ours; keep it out of LeakSanitizer's report so sanitizer runs
// stay meaningful for the project's code.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    // Matches by module name, so it hides any leak whose allocation stack passes through the
    // shared library, including objects that Encoder failed to free.
    return "leak:libx265.so\n";
}
