#pragma once

// Helpers for the configuration-record tests: blobs and packets from hex
// fixtures, and the message of a thrown exception.

#include <cstring>
#include <functional>
#include <string>

extern "C" {
#include <libavcodec/packet.h>
}

#include "Core/Exception.h"
#include "ParsersTestUtil.h"
#include "Proc/Interfaces/Blob.h"
#include "Proc/Interfaces/DataPacket.h"

namespace RecordsTest {

using ParsersTest::Bytes;
using ParsersTest::Hex;

// The bytes of a, then those of b.
inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Velkor::SP<const Velkor::IBlob> Blob(const Bytes& bytes)
{
    return Velkor::BlobFF::Create(bytes.data(), bytes.size());
}

inline Bytes BytesOf(const Velkor::SP<const Velkor::IBlob>& blob)
{
    return Bytes(blob->GetData(), blob->GetData() + blob->GetSize());
}

inline Bytes PayloadOf(const Velkor::SP<const Velkor::Proc::IDataPacket>& packet)
{
    return BytesOf(packet->GetBlob());
}

// A packet holding the payload, with distinct times and a side-data entry,
// so that what a builder copies from its source can be checked.
inline Velkor::SP<Velkor::Proc::IDataPacket> Packet(const Bytes& payload, bool key, long long pts = 3000,
                                                    long long dts = 2000, long long duration = 40)
{
    AVPacket* packet = Velkor::Proc::CreatePacket(payload.size());
    if (!payload.empty()) {
        std::memcpy(packet->data, payload.data(), payload.size());
    }
    if (key) {
        packet->flags |= AV_PKT_FLAG_KEY;
    }
    uint8_t* side = av_packet_new_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, 1);
    side[0] = 0x5A;
    return Velkor::Proc::DataPacketFF::Create(packet, Velkor::MEDIA_TYPE_VIDEO, pts, dts, duration);
}

// The description of what f throws, or "no throw".
inline std::string MessageOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return Velkor::GetDescription(e);
    }
    return "no throw";
}

} // namespace RecordsTest
