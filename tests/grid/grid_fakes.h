#pragma once

// Test doubles and builders for the grid decoder tests: a scripted tile
// decoder that records what it is given, an effect factory that counts the
// effects it hands out, payload and packet builders, and a canvas checker.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include "Conf/FormatCodecVideo.h"
#include "Proc/Codecs/DecoderInternalVideo.h"
#include "Proc/Interfaces/DataPacket.h"
#include "Proc/Interfaces/DataVideo.h"
#include "Proc/Interfaces/Effect.h"

namespace GridTest {

using Bytes = std::vector<uint8_t>;
using namespace Velkor;

// ---- Tile pictures ---------------------------------------------------------

// Sample values of the solid tile number k, one per plane, all distinct from
// black (16, 128, 128) and from each other so that a plane mix-up shows.
inline uint8_t TileSample(int plane, int k)
{
    switch (plane) {
    case 0: return static_cast<uint8_t>(30 + 5 * k);
    case 1: return static_cast<uint8_t>(60 + 3 * k);
    default: return static_cast<uint8_t>(200 - 3 * k);
    }
}
inline uint8_t BlackSample(int plane) { return plane == 0 ? 16 : 128; }

// A YUV 4:2:0 8-bit limited-range picture filled with the samples of tile k.
SP<Proc::IDataVideo> MakeTile(uint32_t width, uint32_t height, int k);

// ---- Tile decoder ----------------------------------------------------------

// One answer of the tile decoder's DecodeInternal: tile picture k, or nothing.
struct Reply {
    bool frame;
    int k;
};
inline Reply TileReply(int k) { return {true, k}; }
inline Reply NoReply() { return {false, 0}; }

// What the tile decoder received in one DecodeInternal call.
struct TileCall {
    bool isNull = true;
    Bytes bytes;
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t duration = 0;
    int flags = 0;
    Bytes sideData; // of type SIDE_DATA_TYPE
    MediaType mediaType = MEDIA_TYPE_UNKNOWN;
};

constexpr AVPacketSideDataType SIDE_DATA_TYPE = AV_PKT_DATA_SKIP_SAMPLES;

// Shared between the test and the tile decoder, which the grid decoder owns.
struct TileLog {
    // Set up by the test.
    bool openResult = true;
    Proc::PixFmt pixelFormat = AV_PIX_FMT_YUV420P;
    std::deque<Reply> script; // answers in call order; when empty: tile k for the k-th slice, nothing on a drain

    // Recorded.
    int opens = 0;
    SP<const Conf::IFormatCodecVideo> openedFormat;
    int updates = 0;
    uint32_t updateWidth = 0; // size of the format as UpdateFormatCodec received it
    uint32_t updateHeight = 0;
    std::vector<TileCall> calls;
    int slices = 0;
    int releases = 0;
    int statistics = 0;
    bool destroyed = false;

    int NullCalls() const;
};

class FakeTileDecoder : public Proc::Codec::DecoderInternalVideo {
public:
    static const char* const IMPL_ID;

    explicit FakeTileDecoder(std::shared_ptr<TileLog> log) : m_log(std::move(log)) {}
    ~FakeTileDecoder() override { m_log->destroyed = true; }

    bool Open(const SP<const Conf::IFormatCodecVideo>& format) override;
    // Describes its output like a real decoder would, and scribbles a wrong size
    // and aspect that the grid decoder must overwrite.
    void UpdateFormatCodec(const SP<Conf::IFormatCodecVideo>& format) const override;
    void ReleaseInternalData() override;
    Proc::Codec::ImplId GetImplId() const override { return IMPL_ID; }
    SP<Proc::IDataVideo> DecodeInternal(const SP<const Proc::IDataPacket>& packet) override;
    Ratio GetFPS() const override { return Ratio{1, 1}; }
    void AddExtraStatistic(Core::Property& statistics) override;

private:
    std::shared_ptr<TileLog> m_log;
};

// ---- Effect factory --------------------------------------------------------

// The host's factory, counting and recording the requests.
class CountingEffectFactory : public Proc::IEffectFactory {
public:
    SP<Proc::IEffect> CreateEffect(const std::string& classId, const std::string& implName,
                                   const SP<const Proc::SettingsEffect>& settings) const override;

    bool returnNull = false;
    mutable int creates = 0;
    mutable std::string lastClassId;
    mutable std::string lastImplName;
    mutable bool lastSettingsGiven = false;

private:
    SP<Proc::EffectFactory> m_real = Proc::EffectFactory::Create();
};

// ---- Payloads and packets --------------------------------------------------

// An HEVC NAL unit of that nal_unit_type: two header bytes, then the payload.
Bytes Unit(int type, const Bytes& payload = {0xAF});
// Coded slice k (IDR_W_RADL): its length grows with k and its bytes name it.
Bytes Slice(int k);
// Non-VCL units.
inline Bytes Vps() { return Unit(32, {0x0C, 0x01}); }
inline Bytes Sps() { return Unit(33, {0x01, 0x60}); }
inline Bytes Pps() { return Unit(34, {0xC1}); }
inline Bytes Sei() { return Unit(39, {0x05, 0x02}); }

// Annex B framing with start codes of 3 or 4 bytes.
Bytes AnnexB(const std::vector<Bytes>& units, size_t startCodeSize);
// Length-prefixed framing with big-endian length fields of lengthSize bytes.
Bytes LengthPrefixed(const std::vector<Bytes>& units, size_t lengthSize);

// A minimal hvcC record (23 bytes) declaring that length size.
Bytes Hvcc(size_t lengthSize);

struct PacketProps {
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t duration = 0;
    int flags = 0;
    Bytes sideData; // attached as SIDE_DATA_TYPE when not empty
};
SP<const Proc::IDataPacket> MakePacket(const Bytes& payload, const PacketProps& props = PacketProps());

// A HEVC grid format: picture size with square pixels, tile size in the codec
// properties, extradata unless null.
SP<Conf::FormatCodecVideo> MakeGridFormat(uint32_t width, uint32_t height, uint32_t tileWidth, uint32_t tileHeight,
                                          const Bytes* extradata, Ratio fps = Ratio{25, 1});

// ---- Canvas check ----------------------------------------------------------

// A tile rectangle in luma samples, holding tile picture k.
struct Placed {
    int64_t x;
    int64_t y;
    int64_t width;
    int64_t height;
    int k;
};

// Compares every sample of every plane of a YUV 4:2:0 8-bit picture with the
// expectation: the samples of the last placed rectangle covering it, else black.
::testing::AssertionResult CanvasIs(const Proc::IDataVideo& canvas, uint32_t width, uint32_t height,
                                    const std::vector<Placed>& placed);

} // namespace GridTest
