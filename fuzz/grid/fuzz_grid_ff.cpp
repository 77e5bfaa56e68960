// The grid decoder (DecoderGridVideo) over the libavcodec tile decoder
// (DecoderHevcFF), fed a fuzzed format and a fuzzed packet: the whole
// decode of a grid picture, as a host runs it. The seeds are real grids
// (x265 tiles and their hvcC), so the fuzzer starts from packets libavcodec
// decodes.
//
// Failures may only be the grid decoder's declared ones (Open's size and
// extradata checks, the scanners' framing errors, the canvas it cannot
// create, the blender's refusal of a tile of another pixel format) and the
// tile decoder's, whose messages begin with "The HEVC decoder " and end with
// libavcodec's own error text. A composed frame must have the picture's
// size and the packet's times. Then the base's Decode, a drain and a
// release run on the same decoder.
//
// Input: the grid format and packet times (GridFuzzFormat.h), then the
// packet payload.
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "Core/Exception.h"
#include "Decoders/DecoderHevcFF.h"
#include "FuzzAllowed.h"
#include "FuzzInput.h"
#include "GridFuzzFormat.h"
#include "Proc/Codecs/DecoderGrid/DecoderGridVideo.h"
#include "Proc/Interfaces/Effect.h"

using namespace Velkor;
using namespace Velkor::Proc;

namespace {

// How every message of the tile decoder begins.
constexpr const char* kTileDecoder = "The HEVC decoder ";

// Runs f and lets through the listed failures and any of the tile
// decoder's; returns the message, or empty.
template <class F>
std::string RunDecoder(F&& f, std::initializer_list<const char*> messages)
{
    try {
        f();
        return std::string();
    } catch (const Velkor::Exception& e) {
        const std::string d = GetDescription(e);
        if (d.compare(0, std::strlen(kTileDecoder), kTileDecoder) == 0) {
            return d;
        }
        for (const char* m : messages) {
            if (d == m) {
                return d;
            }
        }
        FuzzAllowed::Finding("Velkor::Exception \"" + d + "\"");
    } catch (const std::logic_error& e) {
        const std::string d = GetDescription(e);
        if (d == "bad naluSize" || d == "out of range") {
            return d;
        }
        FuzzAllowed::Finding("std::logic_error \"" + d + "\"");
    } catch (const std::exception& e) {
        FuzzAllowed::Finding(e.what());
    }
}

#define GRID_DECODE_MESSAGES                                                                                    \
    "Can't create grid canvas", "The image blender needs source and target of the same pixel format"

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput::Reader r(data, size);
    const GridFuzz::GridInput in = GridFuzz::ReadGridInput(r, uint64_t(1) << 22);
    const FuzzInput::Bytes payload = r.Rest();

    std::unique_ptr<Codec::DecoderInternalVideo> tileDecoder(new Codec::DecoderHevcFF());
    Codec::DecoderGridVideo grid(nullptr, tileDecoder, EffectFactory::Create());

    size_t lengthSize = 0;
    const std::string expectedOpen = GridFuzz::ExpectedOpenFailure(in, lengthSize);
    const std::string openFailure = RunDecoder([&] { grid.Open(GridFuzz::MakeFormat(in)); }, {GRID_OPEN_MESSAGES});
    if (openFailure != expectedOpen && openFailure.compare(0, std::strlen(kTileDecoder), kTileDecoder) != 0) {
        FuzzAllowed::Finding("Open: \"" + openFailure + "\" for \"" + expectedOpen + "\"");
    }
    if (!openFailure.empty()) {
        return 0;
    }

    const SP<const IDataPacket> packet = FuzzInput::ExactPacket(payload, in.key, in.pts, in.dts, in.duration);
    SP<IDataVideo> canvas;
    const std::string failure = RunDecoder([&] { canvas = grid.DecodeInternal(packet); }, {GRID_DECODE_MESSAGES});
    if (failure.empty()) {
        const FrameInfo info = canvas ? canvas->GetFrameInfo() : FrameInfo();
        if (!canvas || info.width != in.width || info.height != in.height || canvas->GetPTS() != in.pts ||
            canvas->GetDuration() != in.duration) {
            FuzzAllowed::Finding("canvas missing, or of the wrong size or times");
        }
    }
    RunDecoder(
        [&] {
            grid.Decode(packet);
            grid.Decode(nullptr);
            Core::Property statistics("statistics");
            grid.AddExtraStatistic(statistics);
            grid.ReleaseInternalData();
        },
        {GRID_DECODE_MESSAGES});
    return 0;
}
