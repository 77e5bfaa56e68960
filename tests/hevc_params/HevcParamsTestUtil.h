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

namespace HevcTest {

using Bytes = std::vector<uint8_t>;

// "40 01 0c" -> bytes.
inline Bytes Hex(const std::string& text)
{
    Bytes out;
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        out.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
    }
    return out;
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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

// The NAL unit for an RBSP: an 03 after every 00 00 that is followed by a
// byte 00..03 (H.265 7.4.2).
inline Bytes AddEmulationPrevention(const Bytes& rbsp)
{
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(0x03);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Units after four-byte start codes.
inline Bytes AnnexB(const std::vector<Bytes>& units)
{
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0x00, 0x00, 0x00, 0x01});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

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
