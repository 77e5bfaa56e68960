#pragma once

// Helpers for the VPS/SPS and hvcC tests: hex fixtures, a bit writer that
// composes parameter sets syntax element by syntax element (with emulation
// prevention added as an encoder adds it), and a plain reader of the hvcC
// arrays written here.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Core/Exception.h"
#include "ParsersTestUtil.h"

namespace HevcTest {

using ParsersTest::Bytes;

using ParsersTest::Hex;
using ParsersTest::ReadFile;

// Most significant bit first, as H.265 7.2 reads.
class BitWriter {
public:
    void U(uint64_t value, unsigned bits)
    {
        for (unsigned i = bits; i-- > 0;) {
            Bit(static_cast<unsigned>((value >> i) & 1));
        }
    }
    // ue(v), H.265 9.2.
    void Ue(uint32_t value)
    {
        const uint64_t code = uint64_t{value} + 1;
        unsigned len = 0;
        while ((code >> len) > 1) {
            ++len;
        }
        U(0, len);
        U(code, len + 1);
    }
    // rbsp_trailing_bits(): a stop bit, then zeros to the byte boundary.
    void Trailing()
    {
        Bit(1);
        while (m_bits != 0) {
            Bit(0);
        }
    }
    uint64_t BitCount() const { return m_bytes.size() * 8 + m_bits; }
    // The bytes so far; a partial last byte is padded with zeros.
    Bytes Data() const
    {
        Bytes out = m_bytes;
        if (m_bits != 0) {
            out.push_back(static_cast<uint8_t>(m_cur << (8 - m_bits)));
        }
        return out;
    }

private:
    void Bit(unsigned b)
    {
        m_cur = static_cast<uint8_t>((m_cur << 1) | b);
        if (++m_bits == 8) {
            m_bytes.push_back(m_cur);
            m_cur = 0;
            m_bits = 0;
        }
    }
    Bytes m_bytes;
    uint8_t m_cur = 0;
    unsigned m_bits = 0;
};

using ParsersTest::AddEmulationPrevention;

using ParsersTest::AnnexB;

// One array of an hvcC record as written here.
struct HvccArray {
    uint8_t head = 0; // array_completeness, reserved, NAL_unit_type
    std::vector<Bytes> units;
};

// The arrays of a record, read the plain way and checked to end exactly at
// the end of the record; an empty result with ok == false otherwise.
inline std::vector<HvccArray> ReadHvccArrays(const uint8_t* data, size_t size, bool& ok)
{
    std::vector<HvccArray> arrays;
    ok = false;
    if (size < 23) {
        return arrays;
    }
    size_t pos = 23;
    for (unsigned a = 0; a < data[22]; ++a) {
        if (size - pos < 3) {
            return {};
        }
        HvccArray array;
        array.head = data[pos];
        const size_t count = (size_t{data[pos + 1]} << 8) | data[pos + 2];
        pos += 3;
        for (size_t i = 0; i < count; ++i) {
            if (size - pos < 2) {
                return {};
            }
            const size_t length = (size_t{data[pos]} << 8) | data[pos + 1];
            pos += 2;
            if (size - pos < length) {
                return {};
            }
            array.units.emplace_back(data + pos, data + pos + length);
            pos += length;
        }
        arrays.push_back(std::move(array));
    }
    ok = pos == size;
    return arrays;
}

// The message of a Velkor::Exception thrown by f, or "no exception".
template <class F>
std::string ThrownMessage(F&& f)
{
    try {
        f();
    } catch (const Velkor::Exception& e) {
        return Velkor::GetDescription(e);
    } catch (const std::exception& e) {
        return std::string("other exception: ") + e.what();
    }
    return "no exception";
}

} // namespace HevcTest
