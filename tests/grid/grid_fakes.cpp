/*
 * Builds the fakes and data for testing how grid pictures are decoded tile by tile and composed.
 * The number k links the parts: Slice makes a distinct coded unit for k, the fake decoder answers
 * with a flat tile filled from TileSample(plane, k), and CanvasIs looks for those same samples on
 * the finished canvas. FakeTileDecoder reads its scripted results from the log behind m_log and
 * writes what it sees there, so a test steers and inspects it through that log. Open has to run
 * before a decode that yields a frame, because the tile size comes from the format stored there.
 */
#include "grid_fakes.h"

#include <algorithm>

#include <cstring>
#include <sstream>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

#include "Proc/Interfaces/Blob.h"

namespace GridTest {

using namespace Velkor::Proc;

// Each plane is one flat value, so a misplaced tile shows up in a plain sample comparison. A
// failed allocation is reported to the test and returns null.
SP<IDataVideo> MakeTile(uint32_t width, uint32_t height, int k)
{
    FrameInfo info;
    info.width = width;
    info.height = height;
    info.colorRange = AVCOL_RANGE_MPEG;
    SP<DataVideoFF> tile = DataVideoFF::Create(AV_PIX_FMT_YUV420P, info, nullptr);
    if (!tile) {
        ADD_FAILURE() << "can't create a " << width << "x" << height << " tile";
        return nullptr;
    }
    AVFrame* frame = tile->GetAVFrame();
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        // Chroma sizes round up: a width of 5 gives (5 + 1) >> 1 = 3 samples, so the odd last
        // column is filled too.
        const int planeWidth = (frame->width + shift) >> shift;
        const int planeHeight = (frame->height + shift) >> shift;
        for (int y = 0; y < planeHeight; ++y) {
            // Filled row by row because linesize may be larger than the visible width.
            std::memset(frame->data[plane] + y * frame->linesize[plane], TileSample(plane, k),
                        static_cast<size_t>(planeWidth));
        }
    }
    return tile;
}

// ---- Tile decoder ----------------------------------------------------------

const char* const FakeTileDecoder::IMPL_ID = "fake-tile-decoder";

int TileLog::NullCalls() const
{
    int count = 0;
    for (const TileCall& call : calls) {
        count += call.isNull ? 1 : 0;
    }
    return count;
}

bool FakeTileDecoder::Open(const SP<const Conf::IFormatCodecVideo>& format)
{
    ++m_log->opens;
    // Kept even when openResult reports failure; DecodeInternal takes the tile size from it.
    m_log->openedFormat = format;
    return m_log->openResult;
}

void FakeTileDecoder::UpdateFormatCodec(const SP<Conf::IFormatCodecVideo>& format) const
{
    ++m_log->updates;
    // Read before the overwrite below, so the log holds the size the caller passed in.
    const FrameInfo seen = format->GetFrameInfo();
    m_log->updateWidth = seen.width;
    m_log->updateHeight = seen.height;

    format->SetPixelFormat(m_log->pixelFormat);
    FrameInfo info;
    // These values are written whatever the format held before, which makes them recognisable
    // wherever they end up.
    info.width = 77;
    info.height = 55;
    info.colorRange = AVCOL_RANGE_MPEG;
    info.colorSpace = AVCOL_SPC_BT709;
    info.colorPrimaries = AVCOL_PRI_BT709;
    format->SetFrameInfo(info);
    format->InitByPixelAspect(77, 55, 3, 2);
}

void FakeTileDecoder::ReleaseInternalData()
{
    ++m_log->releases;
    DecoderInternalVideo::ReleaseInternalData();
}

// Logs the call, then picks the reply. Without a script, the third real packet gets TileReply(2)
// and a null packet gets NoReply.
SP<IDataVideo> FakeTileDecoder::DecodeInternal(const SP<const IDataPacket>& packet)
{
    TileCall call;
    call.isNull = !packet;
    if (packet) {
        const SP<IBlob> blob = packet->GetBlob();
        call.bytes.assign(blob->GetData(), blob->GetData() + blob->GetSize());
        call.pts = packet->GetPTS();
        call.dts = packet->GetDTS();
        call.duration = packet->GetDuration();
        call.mediaType = packet->GetMediaType();
        const AVPacket* av = packet->GetAVPacket();
        call.flags = av->flags;
        size_t sideSize = 0;
        if (const uint8_t* side = av_packet_get_side_data(av, SIDE_DATA_TYPE, &sideSize)) {
            call.sideData.assign(side, side + sideSize);
        }
        // Counts real packets only, so null calls don't shift the numbering; it is raised before
        // the reply is chosen, hence the - 1 below.
        ++m_log->slices;
    }
    // Logged before the reply is chosen, so calls that return no picture are recorded too.
    m_log->calls.push_back(call);

    Reply reply = packet ? TileReply(m_log->slices - 1) : NoReply();
    // A scripted reply replaces the default and is used up by one call, null packets included.
    if (!m_log->script.empty()) {
        reply = m_log->script.front();
        m_log->script.pop_front();
    }
    if (!reply.frame) {
        return nullptr;
    }
    // Tiles come at the size the decoder was opened with.
    const Core::Property& properties = m_log->openedFormat->GetProperties();
    return MakeTile(static_cast<uint32_t>(properties[Conf::TAG_WIDTH].GetInt64()),
                    static_cast<uint32_t>(properties[Conf::TAG_HEIGHT].GetInt64()), reply.k);
}

void FakeTileDecoder::AddExtraStatistic(Core::Property& statistics)
{
    ++m_log->statistics;
    statistics.SetChildT<long long>("Tile: calls", static_cast<long long>(m_log->calls.size()));
}

// ---- Effect factory --------------------------------------------------------

SP<IEffect> CountingEffectFactory::CreateEffect(const std::string& classId, const std::string& implName,
                                                const SP<const SettingsEffect>& settings) const
{
    // Recorded before returnNull is checked, so refused creations count as well.
    ++creates;
    lastClassId = classId;
    lastImplName = implName;
    lastSettingsGiven = static_cast<bool>(settings);
    return returnNull ? nullptr : m_real->CreateEffect(classId, implName, settings);
}

// ---- Payloads and packets --------------------------------------------------

Bytes Unit(int type, const Bytes& payload)
{
    // Sized once and copied into: GCC 12 at -O3 misreads an insert into a
    // two-byte vector as an overflow (-Warray-bounds).
    Bytes unit(2 + payload.size());
    // The HEVC unit type sits in bits 6..1 of the first header byte: type 19 becomes 0x26.
    unit[0] = static_cast<uint8_t>(type << 1);
    // Layer id 0 and temporal id plus one equal to 1.
    unit[1] = 0x01;
    std::copy(payload.begin(), payload.end(), unit.begin() + 2);
    return unit;
}

// Both length and content depend on k: Slice(2) is 26 01 A2 01 11 21, six bytes, and each further
// k adds one.
Bytes Slice(int k)
{
    Bytes payload = {static_cast<uint8_t>(0xA0 + k)};
    for (int i = 0; i <= k; ++i) {
        // The remainder keeps this between 0x01 and 0xE1, so the filler has no zero byte that
        // could help form a start code.
        payload.push_back(static_cast<uint8_t>(0x10 * (i % 15) + 1));
    }
    return Unit(19, payload);
}

// A startCodeSize of 3 gives 00 00 01 and 4 gives 00 00 00 01. It must be at least 1, as the
// subtraction is unsigned. Units are copied without emulation prevention bytes.
Bytes AnnexB(const std::vector<Bytes>& units, size_t startCodeSize)
{
    Bytes out;
    for (const Bytes& unit : units) {
        out.insert(out.end(), startCodeSize - 1, 0x00);
        out.push_back(0x01);
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

Bytes LengthPrefixed(const std::vector<Bytes>& units, size_t lengthSize)
{
    Bytes out;
    for (const Bytes& unit : units) {
        // Most significant byte first: six bytes with lengthSize 2 gives 00 06. The size must fit,
        // since higher bits are dropped.
        for (size_t i = lengthSize; i-- > 0;) {
            out.push_back(static_cast<uint8_t>(unit.size() >> (8 * i)));
        }
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

Bytes Hvcc(size_t lengthSize)
{
    // Just the fixed 23-byte header; the last byte, the array count, stays zero, so no parameter
    // sets follow.
    Bytes record(23, 0x00);
    record[0] = 0x01;                                                   // configurationVersion
    // A lengthSize of 4 gives 0xFF and 1 gives 0xFC.
    record[21] = static_cast<uint8_t>(0xFC | ((lengthSize - 1) & 3)); // lengthSizeMinusOne in bits 1..0
    return record;
}

SP<const IDataPacket> MakePacket(const Bytes& payload, const PacketProps& props)
{
    AVPacket* packet = CreatePacket(payload.size());
    if (packet == nullptr) {
        ADD_FAILURE() << "CreatePacket failed";
        return nullptr;
    }
    // An empty payload may have no buffer to copy from.
    if (!payload.empty()) {
        std::memcpy(packet->data, payload.data(), payload.size());
    }
    packet->flags = props.flags;
    if (!props.sideData.empty()) {
        uint8_t* side = av_packet_new_side_data(packet, SIDE_DATA_TYPE, props.sideData.size());
        std::memcpy(side, props.sideData.data(), props.sideData.size());
    }
    return DataPacketFF::Create(packet, MEDIA_TYPE_VIDEO, props.pts, props.dts, props.duration);
}

SP<Conf::FormatCodecVideo> MakeGridFormat(uint32_t width, uint32_t height, uint32_t tileWidth, uint32_t tileHeight,
                                          const Bytes* extradata, Ratio fps)
{
    SP<Conf::FormatCodecVideo> format = Conf::FormatCodecVideo::Create(Conf::IFormatCodecVideo::CODEC_ID_HEVC);
    format->InitByPixelAspect(width, height, 1, 1);
    format->GetProperties().SetChildT(Conf::TAG_FPS, fps);
    format->GetCodecProperties().SetChildT(Conf::TAG_HEIF_GRID_WIDTH, static_cast<long long>(tileWidth));
    format->GetCodecProperties().SetChildT(Conf::TAG_HEIF_GRID_HEIGHT, static_cast<long long>(tileHeight));
    // Null leaves the extradata unset, while an empty vector still attaches a blob.
    if (extradata != nullptr) {
        format->SetExtradata(BlobFF::Create(extradata->data(), extradata->size()));
    }
    return format;
}

// ---- Canvas check ----------------------------------------------------------

::testing::AssertionResult CanvasIs(const IDataVideo& canvas, uint32_t width, uint32_t height,
                                    const std::vector<Placed>& placed)
{
    const AVFrame* frame = canvas.GetAVFrame();
    if (frame == nullptr || frame->format != AV_PIX_FMT_YUV420P) {
        return ::testing::AssertionFailure() << "canvas is not a YUV 4:2:0 8-bit picture";
    }
    if (frame->width != static_cast<int>(width) || frame->height != static_cast<int>(height)) {
        return ::testing::AssertionFailure()
               << "canvas is " << frame->width << "x" << frame->height << ", expected " << width << "x" << height;
    }
    std::ostringstream errors;
    long mismatches = 0;
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        // Widened to 64 bits before rounding up, so the addition can't wrap.
        const int64_t planeWidth = (int64_t{width} + shift) >> shift;
        const int64_t planeHeight = (int64_t{height} + shift) >> shift;
        for (int64_t y = 0; y < planeHeight; ++y) {
            const uint8_t* row = frame->data[plane] + y * frame->linesize[plane];
            for (int64_t x = 0; x < planeWidth; ++x) {
                // The luma sample this sample sits on (placements are even).
                const int64_t lx = x << shift;
                const int64_t ly = y << shift;
                uint8_t expected = BlackSample(plane);
                // No early exit: where placements overlap the last one wins, and samples outside
                // them all must be black.
                for (const Placed& p : placed) {
                    if (lx >= p.x && lx < p.x + p.width && ly >= p.y && ly < p.y + p.height) {
                        expected = TileSample(plane, p.k);
                    }
                }
                // The counter moves only on a mismatch; the first five are described, the rest
                // just counted.
                if (row[x] != expected && mismatches++ < 5) {
                    errors << " plane " << plane << " (" << x << "," << y << ") is " << int{row[x]} << " not "
                           << int{expected} << ";";
                }
            }
        }
    }
    if (mismatches != 0) {
        return ::testing::AssertionFailure() << mismatches << " wrong samples:" << errors.str();
    }
    return ::testing::AssertionSuccess();
}

} // namespace GridTest
