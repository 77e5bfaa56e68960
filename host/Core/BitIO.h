#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Core/RefCounted.h"
#include "VelkorHostExport.h"

namespace Velkor {
namespace Core {

// A source of bytes.
class VELKOR_HOST_API IDataInput : public RefCounted {
public:
    ~IDataInput() override;
    // Copies up to size bytes to buffer; returns how many were copied (0 at the end).
    virtual size_t Read(uint8_t* buffer, size_t size) = 0;
    // Bytes not yet read.
    virtual uint64_t GetRemaining() const = 0;
};

// Reads the caller's bytes in place; the caller keeps them alive while reading.
class VELKOR_HOST_API DataInputMemory : public IDataInput {
public:
    static SP<IDataInput> Create(const uint8_t* data, unsigned long long size);
    ~DataInputMemory() override;
    size_t Read(uint8_t* buffer, size_t size) override;
    uint64_t GetRemaining() const override;
    const uint8_t* GetData() const { return m_data; }
    uint64_t GetPosition() const { return m_position; }

private:
    // The bit reader takes bytes straight from the memory, without a
    // virtual call per refill.
    friend class DataBitInput;
    DataInputMemory(const uint8_t* data, unsigned long long size);
    const uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_position;
};

// A big-endian bit reader over an input.
class VELKOR_HOST_API DataBitInput {
public:
    explicit DataBitInput(const SP<IDataInput>& input);
    ~DataBitInput();
    DataBitInput(const DataBitInput&) = delete;
    DataBitInput& operator=(const DataBitInput&) = delete;

    // The next n bits, the first one read most significant. n = 0 reads nothing
    // and returns 0. n above 64 skips n bits and returns the last 64 of them.
    // When fewer than n bits are left, throws Exception ("Bit stream ended
    // before the requested bits") and consumes nothing.
    uint64_t ReadBits(unsigned long long n);
    // Bits read so far.
    uint64_t GetBitPosition() const;
    // Whether bits are left to read.
    bool HasMoreBits() const;
    // Bits left to read: those buffered and those still in the input.
    uint64_t GetBitsLeft() const;

private:
    bool Refill();
    uint64_t InputRemaining() const;
    uint64_t ReadBitsFromInput(unsigned long long n);
    SP<IDataInput> m_input;
    uint64_t m_cache;      // buffered bits, the next one in the top
    unsigned m_cacheBits;  // how many bits of m_cache are valid
    bool m_memoryInput;    // m_input is a DataInputMemory (kept in what was
                           // padding: the size and member offsets stay)
    uint64_t m_position;
};

// A sink of bytes.
class VELKOR_HOST_API IDataOutput : public RefCounted {
public:
    ~IDataOutput() override;
    // Appends size bytes.
    virtual void Write(const uint8_t* data, size_t size) = 0;
};

// Appends to a caller's string, which must outlive it.
class VELKOR_HOST_API DataOutputString : public IDataOutput {
public:
    static SP<IDataOutput> Create(std::string* target);
    ~DataOutputString() override;
    void Write(const uint8_t* data, size_t size) override;

private:
    explicit DataOutputString(std::string* target);
    std::string* m_target;
};

// A big-endian bit writer over an output.
class VELKOR_HOST_API DataBitOutput {
public:
    explicit DataBitOutput(const SP<IDataOutput>& output);
    ~DataBitOutput();
    DataBitOutput(const DataBitOutput&) = delete;
    DataBitOutput& operator=(const DataBitOutput&) = delete;

    // Writes the low count bits of value, most significant first; count 1 to 8
    // (others throw Exception).
    void WriteBits(unsigned char value, unsigned long long count);
    // Writes whole bytes; throws Exception unless at a byte boundary.
    void WriteData(const uint8_t* data, unsigned long long size);
    // Passes every completed byte to the output; a partial byte is padded with
    // zero bits and passed too.
    void Flush();

private:
    SP<IDataOutput> m_output;
    std::string m_pending;  // completed bytes not yet passed on
    uint8_t m_partial;
    unsigned m_partialBits;
};

} // namespace Core
} // namespace Velkor
