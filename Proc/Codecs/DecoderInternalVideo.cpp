#include "Proc/Codecs/DecoderInternalVideo.h"

#include <cstdint>
#include <utility>

#include "Core/Rescale.h"

namespace Velkor {
namespace Proc {
namespace Codec {

DecoderInternalVideo::DecoderInternalVideo() : m_flushTime(0), m_timestamp(NO_TIME), m_heldFrame() {}

DecoderInternalVideo::~DecoderInternalVideo() = default;

void DecoderInternalVideo::Flush(long long time)
{
    m_heldFrame.reset();
    m_flushTime = time;
}

void DecoderInternalVideo::ReleaseInternalData()
{
    m_heldFrame.reset();
}

SP<IDataVideo> DecoderInternalVideo::Decode(const SP<const IDataPacket>& packet)
{
    SP<IDataVideo> frame = DecodeInternal(packet);
    while (frame) {
        if (!m_heldFrame) {
            m_heldFrame = std::move(frame);
            if (packet) {
                return nullptr;
            }
            // Draining: the subclass may still hold frames; the next one gives
            // the held frame its duration.
            frame = DecodeInternal(packet);
            continue;
        }
        // The distance is judged on the true difference: compared first, then
        // taken in unsigned arithmetic and capped, so that times far apart
        // (INT64_MIN marks a missing one) neither overflow nor change sign.
        const int64_t next = frame->GetPTS();
        const int64_t held = m_heldFrame->GetPTS();
        if (next <= held) {
            return nullptr; // frame is released; the held frame stays held
        }
        const uint64_t distance = static_cast<uint64_t>(next) - static_cast<uint64_t>(held);
        m_heldFrame->SetDuration(distance > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                           : static_cast<int64_t>(distance));
        SP<IDataVideo> result = std::move(m_heldFrame);
        m_heldFrame = std::move(frame);
        return result;
    }
    if (!packet && m_heldFrame) {
        const Ratio fps = GetFPS();
        m_heldFrame->SetDuration(AvRescale(1000000, fps.den, fps.num));
        return std::move(m_heldFrame);
    }
    return nullptr;
}

} // namespace Codec
} // namespace Proc
} // namespace Velkor
