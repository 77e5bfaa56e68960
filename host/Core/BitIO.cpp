#include "Core/BitIO.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Core/Exception.h"

namespace Velkor {
namespace Core {

namespace {

// Bytes needed to supply the given number of bits, without overflowing for
// counts near 2^64.
uint64_t BytesForBits(uint64_t bits)
{
    return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

} // namespace

IDataInput::~IDataInput() = default;
IDataOutput::~IDataOutput() = default;

// ---------------------------------------------------------------------------
// DataInputMemory

SP<IDataInput> DataInputMemory::Create(const uint8_t* data, unsigned long long size)
{
    if (data == nullptr && size != 0) {
        VELKOR_THROW("Memory input without data");
    }
    return SP<IDataInput>(new DataInputMemory(data, size));
}

DataInputMemory::DataInputMemory(const uint8_t* data, unsigned long long size)
    : m_data(data), m_size(size), m_position(0)
{
}

DataInputMemory::~DataInputMemory() = default;

size_t DataInputMemory::Read(uint8_t* buffer, size_t size)
{
    const uint64_t left = m_size - m_position;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(size, left));
    if (count != 0) {
        std::memcpy(buffer, m_data + m_position, count);
        m_position += count;
    }
    return count;
}

uint64_t DataInputMemory::GetRemaining() const
{
    return m_size - m_position;
}

// ---------------------------------------------------------------------------
// DataBitInput
//
// Bits are taken from a 64-bit cache whose next bit is its most significant
// one; the cache is refilled from the input with as many whole bytes as fit.
// Every read checks first that the cache and the input together hold enough
// bits, so a read past the end throws before anything is consumed.

// A memory input (DataInputMemory cannot be derived from: its constructor is
// private) is read in place: the reader takes whole bytes from its data and
// advances its position exactly as a Read of the same count would, so what
// the input reports stays the same; only the virtual calls are gone.

#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 8
static_assert(sizeof(DataBitInput) == 32, "DataBitInput must keep the size host binaries were built with");
#endif

DataBitInput::DataBitInput(const SP<IDataInput>& input)
    : m_input(input), m_cache(0), m_cacheBits(0), m_memoryInput(false), m_position(0)
{
    if (!m_input) {
        VELKOR_THROW("Bit reader without input");
    }
    m_memoryInput = dynamic_cast<const DataInputMemory*>(m_input.get()) != nullptr;
}

DataBitInput::~DataBitInput() = default;

uint64_t DataBitInput::InputRemaining() const
{
    if (m_memoryInput) {
        const auto* memory = static_cast<const DataInputMemory*>(m_input.get());
        return memory->m_size - memory->m_position;
    }
    return m_input->GetRemaining();
}

bool DataBitInput::Refill()
{
    // Room for whole bytes below the valid bits.
    const unsigned freeBytes = (64 - m_cacheBits) / 8;
    if (freeBytes == 0) {
        return true;
    }
    if (m_memoryInput) {
        auto* memory = static_cast<DataInputMemory*>(m_input.get());
        const uint64_t left = memory->m_size - memory->m_position;
        const unsigned got = static_cast<unsigned>(std::min<uint64_t>(freeBytes, left));
        if (got == 0) {
            return false;
        }
        const uint8_t* src = memory->m_data + memory->m_position;
        const unsigned bits = got * 8;
        if (left >= 8) {
            // One big-endian load; its first `got` bytes go below the valid bits.
            uint64_t word;
            std::memcpy(&word, src, sizeof(word));
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            word = __builtin_bswap64(word);
#endif
            const uint64_t taken = bits == 64 ? word : word >> (64 - bits);
            m_cache |= taken << (64 - m_cacheBits - bits);
        } else {
            for (unsigned i = 0; i < got; ++i) {
                m_cache |= static_cast<uint64_t>(src[i]) << (56 - m_cacheBits - 8 * i);
            }
        }
        m_cacheBits += bits;
        memory->m_position += got;
        return true;
    }
    uint8_t bytes[8];
    size_t got = 0;
    while (got < freeBytes) {
        const size_t n = m_input->Read(bytes + got, freeBytes - got);
        if (n == 0) {
            break;
        }
        got += n;
    }
    for (size_t i = 0; i < got; ++i) {
        m_cache |= static_cast<uint64_t>(bytes[i]) << (56 - m_cacheBits);
        m_cacheBits += 8;
    }
    return got != 0;
}

uint64_t DataBitInput::ReadBits(unsigned long long n)
{
    if (n == 0) {
        return 0;
    }
    // Fast path: the cache holds the bits already. Kept apart from the rest,
    // whose stack buffer and throws would otherwise cost every call.
    if (n <= m_cacheBits) {
        const uint64_t value = m_cache >> (64 - n);
        m_cache = n == 64 ? 0 : m_cache << n;
        m_cacheBits -= static_cast<unsigned>(n);
        m_position += n;
        return value;
    }
    return ReadBitsFromInput(n);
}

uint64_t DataBitInput::ReadBitsFromInput(unsigned long long n)
{
    // n exceeds the cache: the rest must come from the input.
    if (BytesForBits(n - m_cacheBits) > InputRemaining()) {
        VELKOR_THROW("Bit stream ended before the requested bits");
    }
    const uint64_t startPosition = m_position;

    if (n > 64) {
        // Pass over all but the last 64 bits: from the cache when it holds
        // them, else drop the cache, skip whole bytes of the input and the
        // odd bits of the next byte; then read the last 64 normally.
        const uint64_t skipBits = n - 64;
        if (skipBits <= m_cacheBits) {
            m_cache = skipBits == 64 ? 0 : m_cache << skipBits;
            m_cacheBits -= static_cast<unsigned>(skipBits);
        } else {
            uint64_t toSkip = skipBits - m_cacheBits;
            m_cache = 0;
            m_cacheBits = 0;
            if (m_memoryInput) {
                // Checked above: the input holds these bytes.
                static_cast<DataInputMemory*>(m_input.get())->m_position += toSkip / 8;
                toSkip %= 8;
            }
            uint8_t scratch[4096];
            while (toSkip >= 8) {
                const size_t chunk = static_cast<size_t>(std::min<uint64_t>(toSkip / 8, sizeof(scratch)));
                const size_t got = m_input->Read(scratch, chunk);
                if (got == 0) {
                    VELKOR_THROW("Bit stream ended before the requested bits");
                }
                toSkip -= static_cast<uint64_t>(got) * 8;
            }
            if (toSkip != 0) {
                Refill();
                if (m_cacheBits < toSkip) {
                    VELKOR_THROW("Bit stream ended before the requested bits");
                }
                m_cache <<= toSkip;
                m_cacheBits -= static_cast<unsigned>(toSkip);
            }
        }
        m_position = startPosition + skipBits;
        return ReadBits(64);
    }

    // 0 < m_cacheBits < n <= 64: take what the cache holds, refill, take the rest.
    const unsigned high = m_cacheBits;
    const uint64_t highBits = high == 0 ? 0 : m_cache >> (64 - high);
    m_cache = 0;
    m_cacheBits = 0;
    const unsigned low = static_cast<unsigned>(n) - high;
    Refill();
    if (m_cacheBits < low) {
        // The input reported more bytes than it delivered.
        VELKOR_THROW("Bit stream ended before the requested bits");
    }
    const uint64_t lowBits = m_cache >> (64 - low);
    m_cache = low == 64 ? 0 : m_cache << low;
    m_cacheBits -= low;
    m_position = startPosition + n;
    return low == 64 ? lowBits : (highBits << low) | lowBits;
}

uint64_t DataBitInput::GetBitPosition() const
{
    return m_position;
}

bool DataBitInput::HasMoreBits() const
{
    return m_cacheBits != 0 || InputRemaining() != 0;
}

uint64_t DataBitInput::GetBitsLeft() const
{
    const uint64_t remaining = InputRemaining();
    const uint64_t maxBytes = (std::numeric_limits<uint64_t>::max() - m_cacheBits) / 8;
    if (remaining > maxBytes) {
        return std::numeric_limits<uint64_t>::max();
    }
    return remaining * 8 + m_cacheBits;
}

// ---------------------------------------------------------------------------
// DataOutputString

SP<IDataOutput> DataOutputString::Create(std::string* target)
{
    if (target == nullptr) {
        VELKOR_THROW("String output without target");
    }
    return SP<IDataOutput>(new DataOutputString(target));
}

DataOutputString::DataOutputString(std::string* target) : m_target(target) {}

DataOutputString::~DataOutputString() = default;

void DataOutputString::Write(const uint8_t* data, size_t size)
{
    if (size != 0) {
        m_target->append(reinterpret_cast<const char*>(data), size);
    }
}

// ---------------------------------------------------------------------------
// DataBitOutput
//
// m_partial holds the m_partialBits (0 to 7) bits of the byte being built in
// its low bits; completed bytes collect in m_pending until Flush. Nothing is
// flushed on destruction: the owner decides when the output sees the bytes.

DataBitOutput::DataBitOutput(const SP<IDataOutput>& output)
    : m_output(output), m_partial(0), m_partialBits(0)
{
    if (!m_output) {
        VELKOR_THROW("Bit writer without output");
    }
}

DataBitOutput::~DataBitOutput() = default;

void DataBitOutput::WriteBits(unsigned char value, unsigned long long count)
{
    if (count < 1 || count > 8) {
        VELKOR_THROW("Bit count out of range 1 to 8");
    }
    const unsigned bits = static_cast<unsigned>(count);
    const unsigned masked = value & ((1u << bits) - 1u);
    unsigned accumulator = (static_cast<unsigned>(m_partial) << bits) | masked;
    unsigned total = m_partialBits + bits;
    if (total >= 8) {
        total -= 8;
        m_pending.push_back(static_cast<char>(accumulator >> total));
        accumulator &= (1u << total) - 1u;
    }
    m_partial = static_cast<uint8_t>(accumulator);
    m_partialBits = total;
}

void DataBitOutput::WriteData(const uint8_t* data, unsigned long long size)
{
    if (m_partialBits != 0) {
        VELKOR_THROW("Byte write inside a partial byte");
    }
    if (size != 0) {
        m_pending.append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    }
}

void DataBitOutput::Flush()
{
    if (m_partialBits != 0) {
        m_pending.push_back(static_cast<char>(m_partial << (8 - m_partialBits)));
        m_partial = 0;
        m_partialBits = 0;
    }
    if (!m_pending.empty()) {
        m_output->Write(reinterpret_cast<const uint8_t*>(m_pending.data()), m_pending.size());
        m_pending.clear();
    }
}

} // namespace Core
} // namespace Velkor
