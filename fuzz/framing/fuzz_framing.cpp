// Packet framing conversion on arbitrary packets and configurations, in both
// directions, key and non-key, every header size 0 to 6, through the const
// and the non-const instantiation (which must agree). Only the declared
// failures may escape: the length-prefixed scanner's, "Invalid header size",
// "NAL unit too large for the length field", and the configuration readers'.
// Every result is checked against an oracle built from the scanners.
//
// Input: byte 0 selects (bits 0-2: header size mod 7; bit 3: key frame;
// bit 5: HEVC; bit 6: Annex B to MP4), byte 1 is the size of the
// configuration that follows, the rest is the payload.
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "Conf/FormatCodecVideo.h"
#include "FuzzAllowed.h"
#include "FuzzInput.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"

using namespace Velkor::Proc::CodecParsers;
using Velkor::SP;
using Velkor::Proc::IDataPacket;
using Bytes = std::vector<uint8_t>;

namespace {

// What each codec's configuration converter declares: the probe's message
// for an empty (or, for HEVC, a 1- to 3-byte) configuration and the record
// reader's (called only on what the probe takes for a record).
const std::initializer_list<const char*> H264_CONFIG_MESSAGES = {
    "Not enougth data to determine h264 header type",
    "avcC header is too small",
    "avcC header has wrong structure",
};
const std::initializer_list<const char*> HEVC_CONFIG_MESSAGES = {
    "Not enougth data to determine HEVC header type",
    "Not enougth data to determine h264 format type",
    "hvcC header is too small",
    "Unknown hvcC version",
    "hvcC header has wring structure",
    "hvcC header has wrong structure",
};
const std::initializer_list<const char*> LOGIC_MESSAGES = {"bad naluSize", "out of range", "Invalid header size"};

SP<IDataPacket> MakePacket(const Bytes& payload, bool key)
{
    return FuzzInput::ExactPacket(payload, key);
}

Bytes Payload(const SP<const IDataPacket>& p)
{
    const SP<Velkor::IBlob> b = p->GetBlob();
    return Bytes(b->GetData(), b->GetData() + b->GetSize());
}

// What the conversion must produce, or the empty string and a flag when the
// scanner itself refuses the payload.
struct Expected {
    bool valid = false;
    bool inPlace = false;
    Bytes bytes;
};

Expected ExpectMp4ToAnnexB(const Bytes& payload, size_t hs, bool key, const Bytes& config)
{
    Expected e;
    if (hs == 0) {
        return e;
    }
    std::vector<std::pair<const uint8_t*, size_t>> units;
    try {
        FindMP4Nalus<const uint8_t>(payload.data(), payload.size(), units, hs);
    } catch (const std::logic_error&) {
        return e;
    }
    e.valid = true;
    e.inPlace = hs >= 3 && !key;
    if (e.inPlace) {
        e.bytes = payload;
        for (const auto& u : units) {
            uint8_t* field = e.bytes.data() + (u.first - payload.data()) - hs;
            std::memset(field, 0, hs);
            field[hs - 1] = 1;
        }
        return e;
    }
    if (key) {
        e.bytes = config;
    }
    for (const auto& u : units) {
        e.bytes.insert(e.bytes.end(), {0, 0, 0, 1});
        e.bytes.insert(e.bytes.end(), u.first, u.first + u.second);
    }
    return e;
}

template <class T>
std::string ToAnnexB(const Bytes& payload, size_t hs, bool key, const SP<const Velkor::IBlob>& header,
                     const std::string& codecId, const Bytes& config, const Expected& expected)
{
    std::string outcome = "ok";
    const bool h264 = codecId == Velkor::Conf::IFormatCodecVideo::CODEC_ID_H264;
    FuzzAllowed::Run(
        [&] {
            try {
                const SP<T> packet = MakePacket(payload, key);
                const SP<T> result = Mp4toAnnexB(packet, hs, header, codecId);
                if (!expected.valid) {
                    FuzzAllowed::Finding("converted a payload the scanner refuses");
                }
                if ((result.get() == packet.get()) != expected.inPlace) {
                    FuzzAllowed::Finding("in place when it should not be, or the reverse");
                }
                if (Payload(result) != expected.bytes) {
                    FuzzAllowed::Finding("Annex B output differs from the oracle");
                }
                if (result->GetPTS() != 7 || result->GetDTS() != 5 || result->GetDuration() != 1 ||
                    result->IsKeyFrame() != key) {
                    FuzzAllowed::Finding("times or flags lost");
                }
                (void)config;
            } catch (const std::exception& e) {
                outcome = Velkor::GetDescription(e);
                throw;
            }
        },
        h264 ? H264_CONFIG_MESSAGES : HEVC_CONFIG_MESSAGES, LOGIC_MESSAGES);
    return outcome;
}

template <class T>
std::string ToMp4(const Bytes& payload, size_t hs)
{
    std::string outcome = "ok";
    FuzzAllowed::Run(
        [&] {
            try {
                const SP<T> result = AnnexBtoMp4(SP<T>(MakePacket(payload, false)), hs);
                std::vector<std::pair<const uint8_t*, size_t>> units;
                FindAnnexBNalus(payload.data(), payload.size(), units);
                Bytes expected;
                for (const auto& u : units) {
                    if (u.second == 0) {
                        continue;
                    }
                    for (size_t i = hs; i-- > 0;) {
                        expected.push_back(static_cast<uint8_t>(u.second >> (8 * i)));
                    }
                    expected.insert(expected.end(), u.first, u.first + u.second);
                }
                if (hs == 0 || hs > 4) {
                    FuzzAllowed::Finding("accepted a header size without a length field");
                }
                if (Payload(result) != expected) {
                    FuzzAllowed::Finding("MP4 output differs from the oracle");
                }
            } catch (const std::exception& e) {
                outcome = Velkor::GetDescription(e);
                throw;
            }
        },
        {"NAL unit too large for the length field"}, {"Invalid header size"});
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const uint8_t selector = data[0];
    const size_t hs = (selector & 0x07) % 7;
    const bool key = (selector & 0x08) != 0;
    const bool hevc = (selector & 0x20) != 0;
    const bool toMp4 = (selector & 0x40) != 0;
    const size_t headerSize = std::min<size_t>(data[1], size - 2);
    const Bytes headerBytes(data + 2, data + 2 + headerSize);
    const Bytes payload(data + 2 + headerSize, data + size);

    if (toMp4) {
        const std::string a = ToMp4<IDataPacket>(payload, hs);
        const std::string b = ToMp4<const IDataPacket>(payload, hs);
        if (a != b) {
            FuzzAllowed::Finding("instantiations disagree (Annex B to MP4)");
        }
        return 0;
    }

    const std::string& codecId =
        hevc ? Velkor::Conf::IFormatCodecVideo::CODEC_ID_HEVC : Velkor::Conf::IFormatCodecVideo::CODEC_ID_H264;
    const SP<const Velkor::IBlob> header = FuzzInput::ExactBlob(headerBytes);
    // The configuration's Annex B form, when the converter accepts it.
    Bytes config;
    bool configOk = true;
    try {
        const SP<const Velkor::IBlob> c = hevc ? HEVC_Extradata_hvcCtoAnnexB(header) : H264_Extradata_Mp4toAnnexB(header);
        config.assign(c->GetData(), c->GetData() + c->GetSize());
    } catch (const std::exception&) {
        configOk = false;
    }
    Expected expected = ExpectMp4ToAnnexB(payload, hs, key, config);
    const bool needsConfig = hs != 0 && !(hs >= 3 && !key);
    if (needsConfig && !configOk) {
        expected.valid = false;
    }
    const std::string a = ToAnnexB<IDataPacket>(payload, hs, key, header, codecId, config, expected);
    const std::string b = ToAnnexB<const IDataPacket>(payload, hs, key, header, codecId, config, expected);
    if (a != b) {
        FuzzAllowed::Finding("instantiations disagree (MP4 to Annex B)");
    }
    if (a == "ok" && !expected.valid) {
        FuzzAllowed::Finding("succeeded where it should fail");
    }
    if (a != "ok" && expected.valid) {
        FuzzAllowed::Finding("failed where it should succeed");
    }
    // In place, a failure must leave the payload as it was: checked directly.
    if (hs >= 3 && !key && !expected.valid) {
        const SP<IDataPacket> packet = MakePacket(payload, false);
        try {
            InplaceConvertMP4ToAnnexB(packet, hs);
        } catch (const std::logic_error&) {
        }
        if (Payload(packet) != payload) {
            FuzzAllowed::Finding("failed in-place conversion changed the payload");
        }
    }
    return 0;
}
