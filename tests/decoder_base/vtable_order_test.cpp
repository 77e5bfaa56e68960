// The host drives decoders through their virtual tables, built against a
// fixed order of operations. On the Itanium C++ ABI (g++ and clang on Linux
// and macOS) a pointer to a virtual member function holds 1 + the byte offset
// of its slot, so each operation's slot can be read exactly.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Proc/Codecs/DecoderGrid/DecoderGridVideo.h"
#include "Proc/Codecs/DecoderInternalVideo.h"

using namespace Velkor::Proc::Codec;

namespace {

// The slot index of a virtual member function, or -1 when the pointer does
// not name a virtual function.
template <class F>
long SlotOf(F function)
{
    static_assert(sizeof(F) == 2 * sizeof(void*), "Itanium member function pointer");
    uintptr_t word = 0;
    std::memcpy(&word, &function, sizeof word);
    if ((word & 1) == 0) {
        return -1;
    }
    return static_cast<long>((word - 1) / sizeof(void*));
}

struct Slot {
    const char* name;
    long actual;
    long expected;
};

// Slots 0 and 1 are the complete-object and deleting destructors.
template <class D>
std::vector<Slot> SlotsOf()
{
    return {
        {"Open", SlotOf(&D::Open), 2},
        {"UpdateFormatCodec", SlotOf(&D::UpdateFormatCodec), 3},
        {"Flush", SlotOf(&D::Flush), 4},
        {"ReleaseInternalData", SlotOf(&D::ReleaseInternalData), 5},
        {"GetImplId", SlotOf(&D::GetImplId), 6},
        {"Decode", SlotOf(&D::Decode), 7},
        {"AddExtraStatistic", SlotOf(&D::AddExtraStatistic), 8},
        {"DecodeInternal", SlotOf(&D::DecodeInternal), 9},
        {"GetFPS", SlotOf(&D::GetFPS), 10},
    };
}

void ExpectSlots(const std::vector<Slot>& slots)
{
    for (const Slot& s : slots) {
        EXPECT_EQ(s.actual, s.expected) << s.name;
    }
}

} // namespace

TEST(VirtualTable, DecoderInternalVideoSlotsAreInTheHostsOrder)
{
    ExpectSlots(SlotsOf<DecoderInternalVideo>());
}

TEST(VirtualTable, DecoderGridVideoAddsNoSlotBeforeTheBases)
{
    ExpectSlots(SlotsOf<DecoderGridVideo>());
}

TEST(VirtualTable, HostBaseHoldsTheFirstEightOperations)
{
    using Base = DecoderInternal<Velkor::Proc::IStreamVideo>;
    const std::vector<Slot> slots = {
        {"Open", SlotOf(&Base::Open), 2},
        {"UpdateFormatCodec", SlotOf(&Base::UpdateFormatCodec), 3},
        {"Flush", SlotOf(&Base::Flush), 4},
        {"ReleaseInternalData", SlotOf(&Base::ReleaseInternalData), 5},
        {"GetImplId", SlotOf(&Base::GetImplId), 6},
        {"Decode", SlotOf(&Base::Decode), 7},
        {"AddExtraStatistic", SlotOf(&Base::AddExtraStatistic), 8},
    };
    ExpectSlots(slots);
}
