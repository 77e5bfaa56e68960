#include "Proc/Codecs/DecoderInternalVideo.h"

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
        // Wrapping subtraction: times far apart must not be undefined behaviour.
        const int64_t distance = static_cast<int64_t>(static_cast<uint64_t>(frame->GetPTS()) -
                                                      static_cast<uint64_t>(m_heldFrame->GetPTS()));
        if (distance <= 0) {
            return nullptr; // frame is released; the held frame stays held
        }
        m_heldFrame->SetDuration(distance);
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
