// The host links against mangled names, so every exported operation must
// have exactly the signature it is documented with: the namespace, each
// parameter type (long long is not int64_t's long) and the constness. Each
// line below names a function by its full name and converts it to its
// documented type; a signature that drifts stops this file from compiling,
// and the test then checks that each one resolved to a definition.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Conf/FormatCodecVideo.h"
#include "Core/BitIO.h"
#include "Core/Exception.h"
#include "Core/Rescale.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"
#include "Proc/Codecs/DecoderGrid/DecoderGridVideo.h"
#include "Proc/Interfaces/Blob.h"
#include "Proc/Interfaces/DataPacket.h"
#include "Proc/Interfaces/DataVideo.h"
#include "Proc/Interfaces/Effect.h"

namespace {

// An alias template is transparent to the compiler, so SP<T> in the tables below is the very type
// Velkor::SP<T> and the shorter spelling does not loosen any check.
template <class T>
using SP = Velkor::SP<T>;
using NaluList = std::vector<std::pair<const uint8_t*, size_t>>;
using Velkor::IBlob;
using Velkor::Proc::IDataPacket;
using Velkor::Proc::IDataVideo;

// One row of a signature table. The tables are built at run time, but the type check has already
// happened when the row compiles.
struct Entry {
    // Points to the string literal made by the macro, which lives as long as the program, so the
    // row need not own a copy.
    const char* name;
    bool resolved;
};

// The cast to `type` does two jobs. It picks one function from an overload set, as with the two
// BlobFF::Create rows, and it refuses to compile when no overload has exactly these parameters,
// constness and return type. A comma in `type` must stand inside parentheses, because the
// preprocessor does not treat angle brackets as grouping and would split the argument there.
#define VELKOR_SIGNATURE(type, function) Entry{#function, static_cast<type>(&function) != nullptr}

} // namespace

// Covers packets, blobs, bit input and output, video frames, reference counting and the codec
// format. Note the mix of integer types: ReadBits takes unsigned long long but returns uint64_t,
// and AvRescale uses int64_t throughout. Where int64_t is long, the two have the same width but
// mangle differently, so swapping them would still run within one build and yet break linking
// against the host.
TEST(Signatures, HostInterfaces)
{
    const std::vector<Entry> entries = {
        VELKOR_SIGNATURE(SP<IDataPacket>(*)(AVPacket*, Velkor::MediaType, long long, long long, long long),
                         Velkor::Proc::DataPacketFF::Create),
        VELKOR_SIGNATURE(AVPacket* (*)(size_t), Velkor::Proc::CreatePacket),
        VELKOR_SIGNATURE(SP<IBlob>(*)(size_t), Velkor::BlobFF::Create),
        VELKOR_SIGNATURE(SP<IBlob>(*)(const uint8_t*, size_t), Velkor::BlobFF::Create),
        VELKOR_SIGNATURE(SP<Velkor::Core::IDataInput>(*)(const uint8_t*, unsigned long long),
                         Velkor::Core::DataInputMemory::Create),
        VELKOR_SIGNATURE(uint64_t(Velkor::Core::DataBitInput::*)(unsigned long long),
                         Velkor::Core::DataBitInput::ReadBits),
        VELKOR_SIGNATURE(SP<Velkor::Core::IDataOutput>(*)(std::string*), Velkor::Core::DataOutputString::Create),
        VELKOR_SIGNATURE(void (Velkor::Core::DataBitOutput::*)(unsigned char, unsigned long long),
                         Velkor::Core::DataBitOutput::WriteBits),
        VELKOR_SIGNATURE(void (Velkor::Core::DataBitOutput::*)(const uint8_t*, unsigned long long),
                         Velkor::Core::DataBitOutput::WriteData),
        VELKOR_SIGNATURE(void (Velkor::Core::DataBitOutput::*)(), Velkor::Core::DataBitOutput::Flush),
        VELKOR_SIGNATURE(SP<Velkor::Proc::DataVideoFF>(*)(Velkor::Proc::PixFmt, const Velkor::Proc::FrameInfo&,
                                                          const AVFrame*),
                         Velkor::Proc::DataVideoFF::Create),
        VELKOR_SIGNATURE(std::string(*)(), Velkor::GetCallStack),
        VELKOR_SIGNATURE(int64_t(*)(int64_t, int64_t, int64_t), Velkor::AvRescale),
        VELKOR_SIGNATURE(void (*)(const Velkor::RefCounted*), Velkor::intrusive_ptr_add_ref),
        VELKOR_SIGNATURE(void (*)(const Velkor::RefCounted*), Velkor::intrusive_ptr_release),
        VELKOR_SIGNATURE(SP<const IBlob> (Velkor::Conf::IFormatCodecVideo::*)() const,
                         Velkor::Conf::IFormatCodecVideo::GetExtradata),
        VELKOR_SIGNATURE(void (Velkor::Proc::Codec::DecoderInternal<Velkor::Proc::IStreamVideo>::*)(
                             Velkor::Core::Property&),
                         Velkor::Proc::Codec::DecoderInternal<Velkor::Proc::IStreamVideo>::AddExtraStatistic),
    };
    // EXPECT instead of ASSERT lets the loop go on after a failure, so one run names all
    // unresolved rows.
    for (const Entry& e : entries) {
        EXPECT_TRUE(e.resolved) << e.name;
    }
    // decltype of an unparenthesised member gives its declared type, const included. Turning the
    // constant into a const char* or a string view would leave most callers compiling but change
    // what the host links to, so the type is fixed here.
    static_assert(std::is_same<decltype(Velkor::Conf::IFormatCodecVideo::CODEC_ID_H264), const std::string>::value,
                  "CODEC_ID_H264 is a std::string");
}

// The rows on DecoderInternalVideo and DecoderGridVideo name member functions, so the class, the
// parameters and a trailing const are all part of the type. UpdateFormatCodec and GetFPS must stay
// const, and AddTile must keep unsigned long as its last parameter, which is a different type from
// unsigned long long even at equal width.
TEST(Signatures, Decoders)
{
    using Velkor::Proc::Codec::DecoderGridVideo;
    using Velkor::Proc::Codec::DecoderInternalVideo;
    const std::vector<Entry> entries = {
        VELKOR_SIGNATURE(SP<IDataVideo> (DecoderInternalVideo::*)(const SP<const IDataPacket>&),
                         DecoderInternalVideo::Decode),
        VELKOR_SIGNATURE(void (DecoderInternalVideo::*)(long long), DecoderInternalVideo::Flush),
        VELKOR_SIGNATURE(void (DecoderInternalVideo::*)(), DecoderInternalVideo::ReleaseInternalData),
        VELKOR_SIGNATURE(bool (DecoderGridVideo::*)(const SP<const Velkor::Conf::IFormatCodecVideo>&),
                         DecoderGridVideo::Open),
        VELKOR_SIGNATURE(void (DecoderGridVideo::*)(const SP<Velkor::Conf::IFormatCodecVideo>&) const,
                         DecoderGridVideo::UpdateFormatCodec),
        VELKOR_SIGNATURE(void (DecoderGridVideo::*)(long long), DecoderGridVideo::Flush),
        VELKOR_SIGNATURE(void (DecoderGridVideo::*)(), DecoderGridVideo::ReleaseInternalData),
        VELKOR_SIGNATURE(Velkor::Ratio (DecoderGridVideo::*)() const, DecoderGridVideo::GetFPS),
        VELKOR_SIGNATURE(SP<IDataVideo> (DecoderGridVideo::*)(const SP<const IDataPacket>&),
                         DecoderGridVideo::DecodeInternal),
        VELKOR_SIGNATURE(void (DecoderGridVideo::*)(SP<IDataVideo>&, const SP<IDataVideo>&, unsigned long),
                         DecoderGridVideo::AddTile),
        VELKOR_SIGNATURE(void (DecoderGridVideo::*)(Velkor::Core::Property&), DecoderGridVideo::AddExtraStatistic),
    };
    for (const Entry& e : entries) {
        EXPECT_TRUE(e.resolved) << e.name;
    }
    // A constructor has no address, so it cannot have a row in the table and is tested through a
    // trait. The tile decoder is given as a non-const lvalue: a constructor that took the
    // unique_ptr by value or by rvalue reference would not accept it.
    static_assert(std::is_constructible<DecoderGridVideo, const SP<Velkor::Proc::IStreamRaw>&,
                                        std::unique_ptr<DecoderInternalVideo>&,
                                        const SP<const Velkor::Proc::IEffectFactory>&>::value,
                  "DecoderGridVideo(stream, tileDecoder, effectFactory)");
}

// FindMP4Nalus is a template, so its two rows name the instances for const and for writable bytes
// separately; each needs its own definition to link. The length size shows up as a fourth
// parameter in both, since a default argument is not part of a function's type. RecoverHVCCHeader
// takes writable bytes, while the probing functions beside it take const ones.
TEST(Signatures, NalFramingAndHevcProbing)
{
    namespace P = Velkor::Proc::CodecParsers;
    const std::vector<Entry> entries = {
        VELKOR_SIGNATURE(void (*)(const uint8_t*, size_t, NaluList&), P::FindAnnexBNalus),
        VELKOR_SIGNATURE(void (*)(const uint8_t*, size_t, NaluList&, size_t), P::FindMP4Nalus<const uint8_t>),
        VELKOR_SIGNATURE(void (*)(uint8_t*, size_t, std::vector<std::pair<uint8_t*, size_t>>&, size_t),
                         P::FindMP4Nalus<uint8_t>),
        VELKOR_SIGNATURE(std::vector<uint8_t>(*)(const uint8_t*, size_t), P::RemoveEmulationByte),
        VELKOR_SIGNATURE(uint32_t(*)(Velkor::Core::DataBitInput&), P::read_ue),
        VELKOR_SIGNATURE(int64_t(*)(Velkor::Core::DataBitInput&), P::read_se),
        VELKOR_SIGNATURE(P::HEVC_NALU_Types(*)(const uint8_t*, size_t), P::GetHEVCType),
        VELKOR_SIGNATURE(bool (*)(const std::pair<const uint8_t*, size_t>&), P::IsVclNalu),
        VELKOR_SIGNATURE(bool (*)(const uint8_t*, size_t), P::IsHvcCHeader),
        VELKOR_SIGNATURE(bool (*)(const uint8_t*, size_t), P::FindBrokenHVCCHeader),
        VELKOR_SIGNATURE(bool (*)(uint8_t*, size_t), P::RecoverHVCCHeader),
        VELKOR_SIGNATURE(size_t(*)(const uint8_t*, size_t), P::GetHvccNALULengthSize),
    };
    for (const Entry& e : entries) {
        EXPECT_TRUE(e.resolved) << e.name;
    }
}

// The three extradata converters share the shape BlobFn: a const blob in, a const blob out.
// InsertHEVCExtradata has its own alias because it takes and returns a packet that is not const,
// with the blob as second argument.
TEST(Signatures, RecordsToAnnexB)
{
    namespace P = Velkor::Proc::CodecParsers;
    using BlobFn = SP<const IBlob> (*)(const SP<const IBlob>&);
    using InsertFn = SP<IDataPacket> (*)(const SP<IDataPacket>&, const SP<const IBlob>&);
    const std::vector<Entry> entries = {
        VELKOR_SIGNATURE(bool (*)(const uint8_t*, size_t), P::IsAvcCHeader),
        VELKOR_SIGNATURE(size_t(*)(const uint8_t*, size_t), P::GetAvccNALULengthSize),
        VELKOR_SIGNATURE(void (*)(const uint8_t*, size_t, NaluList&), P::FindAvccHeaderNalus),
        VELKOR_SIGNATURE(BlobFn, P::H264_Extradata_Mp4toAnnexB),
        VELKOR_SIGNATURE(BlobFn, P::H264_Extradata_AnnexBtoMp4),
        VELKOR_SIGNATURE(void (*)(const uint8_t*, size_t, NaluList&), P::FindHvccHeaderNalus),
        VELKOR_SIGNATURE(BlobFn, P::HEVC_Extradata_hvcCtoAnnexB),
        VELKOR_SIGNATURE(InsertFn, P::InsertHEVCExtradata),
    };
    for (const Entry& e : entries) {
        EXPECT_TRUE(e.resolved) << e.name;
    }
}

// Besides the functions, this test fixes the memory layout of the structs they fill. A caller that
// was compiled against the declared structs reads members at fixed offsets, so a moved or widened
// member would give it wrong values without any link error.
TEST(Signatures, HevcParameterSetsAndHvcCBuilding)
{
    namespace P = Velkor::Proc::CodecParsers;
    const std::vector<Entry> entries = {
        VELKOR_SIGNATURE(void (*)(const uint8_t*, size_t, P::HEVC_VPS&), P::HEVCDecodeVPS),
        VELKOR_SIGNATURE(void (*)(const uint8_t*, size_t, P::HEVC_SPS&), P::HEVCDecodeSPS),
        VELKOR_SIGNATURE(SP<const IBlob>(*)(const SP<const IBlob>&), P::HEVC_Extradata_AnnexBtoHvcC),
    };
    for (const Entry& e : entries) {
        EXPECT_TRUE(e.resolved) << e.name;
    }
    // Record layouts: members, widths and order as declared.
    static_assert(sizeof(P::HEVC_PTL) == 14, "HEVC_PTL is 14 bytes of uint8_t");
    // The three offsets and the size fit together: 3 bytes come first, 7 - 3 = 4 bytes belong to
    // the compatibility flags, 13 - 7 = 6 to the constraint flags, and the level takes the 14th
    // and last byte.
    static_assert(offsetof(P::HEVC_PTL, general_profile_compatibility_flags) == 3, "HEVC_PTL order");
    static_assert(offsetof(P::HEVC_PTL, general_constraint_indicator_flags) == 7, "HEVC_PTL order");
    static_assert(offsetof(P::HEVC_PTL, general_level_idc) == 13, "HEVC_PTL order");
    // An odd offset is possible because HEVC_PTL has byte alignment; a wider member inside it
    // would bring padding and move `ptl`.
    static_assert(offsetof(P::HEVC_VPS, ptl) == 3, "HEVC_VPS order");
    // Same-named members of another width would still compile in most code, so the types are
    // compared and not just the names.
    static_assert(std::is_same<decltype(P::HEVC_SPS::sps_seq_parameter_set_id), uint32_t>::value &&
                      std::is_same<decltype(P::HEVC_SPS::bit_depth_chroma), uint32_t>::value &&
                      std::is_same<decltype(P::HEVC_SPS::sps_temporal_id_nesting_flag), uint8_t>::value,
                  "HEVC_SPS member types");
    // This one offset guards all that precedes the flag: a member added, removed or widened there
    // fails the check as soon as it shifts the flag from byte 16.
    static_assert(offsetof(P::HEVC_SPS, sps_temporal_id_nesting_flag) == 16, "HEVC_SPS order");
}

// Goes from free functions to the restorer class, then to the layout of the packet it returns, and
// last to the order of its virtual functions. The last part needs a run, because the slot numbers
// are read from member pointers at run time.
TEST(Signatures, H264ParameterSetsTypingAndRestorer)
{
    namespace P = Velkor::Proc::CodecParsers;
    using PacketFn = SP<IDataPacket> (*)(const SP<IDataPacket>&, const uint8_t*, size_t);
    using InsertFn = SP<IDataPacket> (*)(const SP<IDataPacket>&, const SP<const IBlob>&);
    using Type = std::pair<P::NALUTypes, P::H264_Slice_Type>;
    // The alias Type is needed by the macro: written out, std::pair would put a comma outside
    // parentheses in the GetH264Type row.
    const std::vector<Entry> entries = {
        VELKOR_SIGNATURE(void (*)(const uint8_t*, size_t, P::SPS_decoded&), P::DecodeSPS),
        VELKOR_SIGNATURE(void (*)(const uint8_t*, size_t, P::PPS_decoded&), P::DecodePPS),
        VELKOR_SIGNATURE(SP<const IBlob> (*)(const SP<const IBlob>&, const SP<const IBlob>&), P::H264_AddPSsToHeader),
        VELKOR_SIGNATURE(size_t(*)(const SP<const IBlob>&), P::GetFirstEmptyPSId),
        VELKOR_SIGNATURE(PacketFn, P::H264_ReplacePSs),
        VELKOR_SIGNATURE(InsertFn, P::InsertH264Extradata),
        VELKOR_SIGNATURE(Type (*)(const SP<const IDataPacket>&, bool, size_t), P::GetH264Type),
        VELKOR_SIGNATURE(std::string(*)(const Type&), P::TypeToString),
        VELKOR_SIGNATURE(void (P::H264PTSRestorer::*)(const SP<const IDataPacket>&), P::H264PTSRestorer::Push),
        VELKOR_SIGNATURE(P::RestoredPacket (P::H264PTSRestorer::*)(), P::H264PTSRestorer::Pull),
        VELKOR_SIGNATURE(void (P::H264PTSRestorer::*)(), P::H264PTSRestorer::Reset),
    };
    for (const Entry& e : entries) {
        EXPECT_TRUE(e.resolved) << e.name;
    }
    static_assert(std::is_constructible<P::H264PTSRestorer, bool, size_t>::value, "H264PTSRestorer(isMp4, length size)");
    // Without a virtual destructor, deleting a restorer through the interface would be undefined.
    // It also accounts for the first two vtable slots, which the slot check below relies on.
    static_assert(std::has_virtual_destructor<P::IPTSRestorer>::value, "IPTSRestorer has a virtual destructor");
    static_assert(std::is_abstract<P::IPTSRestorer>::value, "IPTSRestorer is an interface");
    static_assert(std::is_base_of<P::IPTSRestorer, P::H264PTSRestorer>::value, "H264PTSRestorer is an IPTSRestorer");
    // The packet comes back as a pointer to const, so a caller of Pull cannot alter it through
    // this member.
    static_assert(std::is_same<decltype(P::RestoredPacket::packet), SP<const IDataPacket>>::value &&
                      std::is_same<decltype(P::RestoredPacket::pts), int64_t>::value &&
                      std::is_same<decltype(P::RestoredPacket::dts), int64_t>::value,
                  "RestoredPacket {packet, pts, dts}");
    // Both members are int64_t, so swapping them would break no build: code that fills the struct
    // as {packet, pts, dts} would just exchange the two times.
    static_assert(offsetof(P::RestoredPacket, pts) < offsetof(P::RestoredPacket, dts), "pts before dts");
    // H.264 numbers its slice types from 0 and gives SI the value 4, so -1 cannot be mistaken for
    // a parsed type.
    static_assert(P::SLICE_TYPE_NONE == -1 && P::SLICE_TYPE_SI == 4, "H264_Slice_Type values");

    // The virtual operations in slot order after the two destructor slots
    // (Itanium C++ ABI: a pointer to a virtual member function holds 1 + the
    // byte offset of its slot): Push, Pull, Reset.
    const auto slotOf = [](auto function) {
        // A member function pointer is larger than one word: it also holds an adjustment of
        // `this`. Copying sizeof word bytes takes the first part alone, which is the part that
        // holds the slot.
        uintptr_t word = 0;
        std::memcpy(&word, &function, sizeof word);
        // For a function that is not virtual the first part is a plain, even address, so a clear
        // low bit gives -1. For slot 2 with 8-byte pointers the word is 1 + 16 = 17, and (17 - 1)
        // / 8 = 2.
        return (word & 1) == 0 ? -1L : static_cast<long>((word - 1) / sizeof(void*));
    };
    // Slots follow the order of declaration. A new virtual function ahead of Push, or two of these
    // exchanged, would make a caller with the old vtable layout run the wrong operation.
    EXPECT_EQ(slotOf(&P::IPTSRestorer::Push), 2);
    EXPECT_EQ(slotOf(&P::IPTSRestorer::Pull), 3);
    EXPECT_EQ(slotOf(&P::IPTSRestorer::Reset), 4);
}
