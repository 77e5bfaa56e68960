// velkor nalus: the NAL units of an Annex B or length-prefixed stream.

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "Core/Exception.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"
#include "arguments.h"
#include "bitstream_io.h"
#include "commands.h"

namespace Velkor {
namespace Tool {

namespace {

namespace CP = Proc::CodecParsers;
using nlohmann::json;

// Types outside the five give an empty string, not null. Print uses null for units that have no
// slice type at all, so the two cases stay distinct.
const char* SliceTypeName(CP::H264_Slice_Type t)
{
    switch (t) {
    case CP::SLICE_TYPE_P: return "P";
    case CP::SLICE_TYPE_B: return "B";
    case CP::SLICE_TYPE_I: return "I";
    case CP::SLICE_TYPE_SP: return "SP";
    case CP::SLICE_TYPE_SI: return "SI";
    default: return "";
    }
}

// The slice type of one H.264 coded slice, read by GetH264Type from a packet
// over the unit and the start code in front of it (an Annex B unit is
// always preceded by 00 00 01); nothing is copied.
CP::H264_Slice_Type SliceTypeOf(const uint8_t* unit, size_t size)
{
    // The three bytes before `unit` must be readable and belong to the same buffer. With a
    // four-byte start code they are its last three.
    const SP<const Proc::IDataPacket> packet = PacketOver(unit - 3, size + 3, false, 0, 0, 0);
    return CP::GetH264Type(packet, false, 0).second;
}

// The same for a unit of length-prefixed data, whose field is no start code.
CP::H264_Slice_Type SliceTypeOfCopy(const uint8_t* unit, size_t size)
{
    // Starts the buffer with a start code, so that the copied unit begins at index 3 and
    // SliceTypeOf's step back of three bytes stays inside the vector.
    std::vector<uint8_t> annexB(CP::NALU_START_CODE_3_BYTE);
    annexB.insert(annexB.end(), unit, unit + size);
    // The packet looks into this local vector, which lives until the call has returned its enum
    // value.
    return SliceTypeOf(annexB.data() + 3, size);
}

// One listed unit, printed as a line or as one element of the JSON list.
class UnitPrinter {
public:
    // One printer serves one listing: it remembers whether a JSON element has already been
    // written, so sharing it between two lists would put a comma before the first element of the
    // second.
    UnitPrinter(Codec codec, bool asJson) : m_codec(codec), m_json(asJson) {}

    // A unit at `offset` (in the file, or in packet `packet`); `annexB`
    // tells whether a start code stands in front of it in memory.
    void Print(size_t index, long long packet, size_t offset, const uint8_t* unit, size_t size, bool annexB)
    {
        const unsigned type = NaluTypeOf(m_codec, unit, size);
        const std::string name = NaluTypeName(m_codec, unit, size);
        const char* slice = nullptr;
        // For HEVC units and for H.264 units other than coded slices, `slice` stays null and both
        // output forms leave the slice type out.
        if (m_codec == Codec::H264 && IsCodedSlice(m_codec, unit, size)) {
            // The names are string literals, so the pointer stays valid after the temporary copy
            // of the unit is gone. The first lambda supplies the description of the unit for a
            // failure.
            slice = WithContext([&] { return "Slice header of " + UnitContext(m_codec, index, offset, unit, size); },
                                [&] { return SliceTypeName(annexB ? SliceTypeOf(unit, size) : SliceTypeOfCopy(unit, size)); });
        }
        if (m_json) {
            json j = {{"offset", offset}, {"size", size}, {"type", type}, {"name", name}};
            // A negative packet number means that the units do not come from a container, and the
            // key is then omitted.
            if (packet >= 0) {
                j["packet"] = packet;
            }
            if (slice != nullptr) {
                j["slice_type"] = slice;
            }
            // The comma goes in front of each element except the first, so the list can be written
            // without knowing which unit is the last.
            std::printf("%s\n    %s", m_first ? "" : ",", j.dump().c_str());
            m_first = false;
        } else if (packet >= 0) {
            std::printf("%8lld %10zu %9zu %3u %s%s%s\n", packet, offset, size, type, name.c_str(), slice ? " slice " : "",
                        slice ? slice : "");
        } else {
            std::printf("%10zu %9zu %3u %s%s%s\n", offset, size, type, name.c_str(), slice ? " slice " : "",
                        slice ? slice : "");
        }
    }

private:
    Codec m_codec;
    bool m_json;
    // Used for JSON output alone; the text lines need no separator.
    bool m_first = true;
};

// Takes exactly one digit: "4" gives '4' - '0' = 4, while "04", "+4", "0" and "9" are refused.
size_t ParseLengthSize(const std::string& value)
{
    if (value.size() == 1 && value[0] >= '1' && value[0] <= '8') {
        return static_cast<size_t>(value[0] - '0');
    }
    throw UsageError("--length-size must be 1 to 8, not '" + value + "'");
}

} // namespace

const char* const NALUS_HELP =
    "Usage: velkor nalus [--length-size N] [--codec h264|hevc] [--json] FILE\n\n"
    "Lists the NAL units of an H.264 or HEVC stream, one line each: the offset of\n"
    "the unit's first header byte in the file, its size (start code or length\n"
    "field not counted), its nal_unit_type and the type's name, and for H.264\n"
    "coded slices the slice type (P, B, I, SP, SI) of its slice header.\n\n"
    "The file is Annex B (start codes) unless --length-size gives the width of\n"
    "the length field in front of each unit (length-prefixed, as in MP4 samples).\n"
    "A container (MP4, MOV, MKV, TS, ...) is read with libavformat: the units of\n"
    "each packet of its first H.264 or HEVC track, with the packet's number and\n"
    "offsets counted in the packet.\n"
    "The codec comes from --codec, else from the extension (.264 .h264 .avc,\n"
    ".265 .h265 .hevc), else from the units themselves. The file is read as it\n"
    "is listed, so that a large one need not fit in memory.\n\n"
    "Options:\n"
    "  --length-size N  length-prefixed units with N-byte lengths (1 to 8)\n"
    "  --codec C        h264 or hevc\n"
    "  --json           print the units as one JSON document\n"
    "  -v, --verbose    on failure, also print the call stack\n"
    "  -h, --help       show this help\n";

// Chooses one of three paths: a container read packet by packet, a file of length-prefixed units,
// or an Annex B file. Each calls `open`, prints through one UnitPrinter and calls `close`, and in
// JSON mode the document is complete only when all three have run in that order.
int RunNalus(const std::vector<std::string>& args)
{
    const Arguments arguments(args, {"--json"}, {"--length-size", "--codec"});
    const bool asJson = arguments.Has("--json");
    // 0 stands for "not given", which ParseLengthSize cannot return.
    const size_t lengthSize = arguments.Value("--length-size") ? ParseLengthSize(*arguments.Value("--length-size")) : 0;
    const Codec given = ParseCodec(arguments.Value("--codec"));
    arguments.ExpectPaths(1, "expected one input file");
    const std::string& path = arguments.Paths()[0];

    const std::vector<uint8_t> head = ReadFilePrefix(path, 4);
    // The tests run from cheap to costly: a given length size or a leading start code settles the
    // matter without probing the file as a container.
    const bool container = lengthSize == 0 && !StartsWithStartCode(head.data(), head.size()) && IsContainer(path);
    // Printed as it is found; the JSON document is written around the list.
    const auto open = [&](Codec codec, const char* framing, size_t fieldSize, const std::string& format) {
        // The codec, container and path strings pass through json to be quoted and escaped; the
        // framing is one of the fixed literals below and needs neither. The bracket opened here is
        // closed by `close`.
        if (asJson) {
            std::printf("{\n  \"codec\": %s,\n", json(CodecName(codec)).dump().c_str());
            if (!format.empty()) {
                std::printf("  \"container\": %s,\n", json(format).dump().c_str());
            }
            std::printf("  \"file\": %s,\n  \"framing\": \"%s\",\n  \"length_size\": %zu,\n  \"units\": [", json(path).dump().c_str(),
                        framing, fieldSize);
        }
    };
    const auto close = [&] {
        if (asJson) {
            std::printf("\n  ]\n}\n");
        }
    };

    if (container) {
        // The first H.264 or HEVC track: the units of each packet, offsets
        // counted in the packet.
        Demuxer demuxer(path);
        const Codec codec = demuxer.GetCodec();
        // For a container the option can only confirm the track's codec; it does not override it.
        if (given != Codec::UNKNOWN && given != codec) {
            VELKOR_THROW("The track of " + path + " is " + CodecTitle(codec) + ", not " + CodecTitle(given));
        }
        const SP<const IBlob> config = demuxer.GetExtradata();
        size_t fieldSize = 0;
        // Without a configuration record the field size stays 0, which from here on means that the
        // packets hold Annex B data.
        if (config && config->GetSize() != 0) {
            fieldSize = codec == Codec::H264 ? CP::GetAvccNALULengthSize(config->GetData(), config->GetSize())
                                             : CP::GetHvccNALULengthSize(config->GetData(), config->GetSize());
        }
        open(codec, fieldSize == 0 ? "annexb" : "length-prefixed", fieldSize, demuxer.GetFormatName());
        UnitPrinter printer(codec, asJson);
        size_t index = 0;
        long long number = 0;
        // The packet number advances even when a packet yields no units, while `index` runs on
        // through all packets.
        for (SP<Proc::IDataPacket> packet = demuxer.Next(); packet; packet = demuxer.Next(), ++number) {
            // The unit pointers lead into this blob, so the reference is held until the packet's
            // units have been printed.
            const SP<IBlob> blob = packet->GetBlob();
            const uint8_t* const data = blob->GetData();
            const size_t size = blob->GetSize();
            NaluList units;
            // The same test picks the splitter here and the `annexB` argument below. They must
            // agree, since Print reads the bytes in front of a unit when told that a start code
            // stands there.
            if (fieldSize == 0) {
                CP::FindAnnexBNalus(data, size, units);
            } else {
                units = WithContext([&] { return "packet " + std::to_string(number) + " of " + path; },
                                    [&] { return ListLengthPrefixed(data, size, fieldSize, data); });
            }
            for (const auto& u : units) {
                printer.Print(index++, number, static_cast<size_t>(u.first - data), u.first, u.second, fieldSize == 0);
            }
        }
        close();
        return EXIT_OK;
    }

    InputFile file(path);
    if (lengthSize != 0) {
        // Walked whole first, so that a malformed file prints nothing.
        const NaluList units = WithContext([&] { return path + " as length-prefixed units"; },
                                           [&] { return ListLengthPrefixed(file.Data(), file.Size(), lengthSize, file.Data()); });
        // The units are already known at this point, so they can decide the codec when neither the
        // option nor the extension does.
        const Codec codec = ResolveCodec(given, path, units);
        // The walk has been through the whole file by now. The list still points into it, and the
        // loop below reads the units again one at a time.
        file.Release(file.Size());
        open(codec, "length-prefixed", lengthSize, std::string());
        UnitPrinter printer(codec, asJson);
        for (size_t i = 0; i < units.size(); ++i) {
            const size_t offset = static_cast<size_t>(units[i].first - file.Data());
            // -1 says that there is no packet, and false sends slices through the copying path,
            // because a length field stands in front of them.
            printer.Print(i, -1, offset, units[i].first, units[i].second, false);
            file.Release(offset);
        }
        close();
        return EXIT_OK;
    }
    // Bytes may precede the first start code of a stream. When neither the option nor the
    // extension names a codec, the first 1 << 20 = 1048576 bytes are searched for a unit before
    // the file is rejected. With a codec named, the search is skipped.
    if (!StartsWithStartCode(head.data(), head.size()) && given == Codec::UNKNOWN &&
        CodecFromExtension(path) == Codec::UNKNOWN) {
        NaluList probe;
        CP::FindAnnexBNalus(file.Data(), std::min<size_t>(file.Size(), 1 << 20), probe);
        if (probe.empty()) {
            VELKOR_THROW(path + " is neither an Annex B stream (no start code) nor a container libavformat reads; "
                         "give --length-size for length-prefixed units");
        }
    }
    const Codec codec = StreamCodec(given, file);
    open(codec, "annexb", 0, std::string());
    UnitPrinter printer(codec, asJson);
    // The units are printed as the walk finds them, so a failure partway leaves the lines before
    // it already written.
    ForEachAnnexBUnit(file, [&](const uint8_t* unit, size_t size, size_t index) {
        printer.Print(index, -1, static_cast<size_t>(unit - file.Data()), unit, size, true);
    });
    close();
    return EXIT_OK;
}

} // namespace Tool
} // namespace Velkor
