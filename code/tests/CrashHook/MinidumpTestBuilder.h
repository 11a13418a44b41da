/*
 * Builds a minidump image in one growing byte buffer whose first 32 bytes are held for the header.
 * Append and the helpers built on it place each piece at a 4-byte boundary and return its offset,
 * which a test then passes to AddStream together with a type and a size. Finish reserves the
 * directory after everything else, writes one 12-byte entry per recorded stream, and only then
 * fills the header's signature, version, stream count and directory offset. Put can overwrite any
 * field afterwards, so a test can plant inconsistent values wherever it likes.
 */
#pragma once
// Hand-made minidumps for tests: streams are appended as raw bytes and the directory is written
// last, so a test can put any count, offset or size anywhere.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Morvex::Test
{
class MinidumpBuilder
{
public:
    // 32 zero bytes held back for the header; Finish writes offsets 0, 4, 8 and 12, and the rest
    // stays zero.
    MinidumpBuilder() { m_bytes.resize(32); }

    uint32_t Size() const { return static_cast<uint32_t>(m_bytes.size()); }
    std::vector<uint8_t>& Bytes() { return m_bytes; }

    template <typename T>
    void Put(uint32_t at, T value)
    {
        // Copies the object's raw bytes at `at`; nothing grows the buffer here, so `at +
        // sizeof(T)` must already lie inside it.
        std::memcpy(m_bytes.data() + at, &value, sizeof(value));
    }

    uint32_t Append(const void* data, size_t size)
    {
        // Zero padding before the data makes every returned offset a multiple of 4: with 37 bytes
        // so far, three zeros are added and the piece starts at 40.
        while (m_bytes.size() % 4 != 0)
            m_bytes.push_back(0);
        const uint32_t at = Size();
        const uint8_t* p = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), p, p + size);
        return at;
    }
    uint32_t Reserve(size_t size)
    {
        std::vector<uint8_t> zeros(size);
        return Append(zeros.data(), zeros.size());
    }
    // A MINIDUMP_STRING: its byte count, then UTF-16LE units.
    uint32_t AppendName(const std::u16string& text)
    {
        // For "ab" this reserves 4 + 4 + 2 = 10 bytes: the count 4 at `at`, the units at `at + 4`
        // and `at + 6`, and a zero terminator left by Reserve that the count leaves out.
        const uint32_t at = Reserve(4 + 2 * text.size() + 2);
        Put<uint32_t>(at, static_cast<uint32_t>(2 * text.size()));
        for (size_t i = 0; i < text.size(); ++i)
            Put<uint16_t>(static_cast<uint32_t>(at + 4 + 2 * i), text[i]);
        return at;
    }
    // An x86-64 context with control and integer registers.
    uint32_t AppendContext(uint64_t rip, uint64_t rsp, uint64_t rbp, uint32_t flags = 0x0010000f)
    {
        // 1232 zeroed bytes; the integer registers sit 8 bytes apart from 0x78, so rsp lands at
        // 0x98, rbp at 0xa0 and rip at 0xf8.
        const uint32_t at = Reserve(1232);
        Put<uint32_t>(at + 0x30, flags);
        Put<uint64_t>(at + 0x78 + 8 * 4, rsp);
        Put<uint64_t>(at + 0x78 + 8 * 5, rbp);
        Put<uint64_t>(at + 0x78 + 8 * 16, rip);
        return at;
    }
    // Only records the entry: the directory is written in Finish, and size and rva are taken as
    // given, so they need not match anything appended.
    void AddStream(uint32_t type, uint32_t size, uint32_t rva) { m_streams.push_back({type, size, rva}); }

    // Header and directory; returns the bytes.
    std::vector<uint8_t> Finish(uint32_t signature = 0x504d444d)
    {
        // The directory goes after all the streams, at 12 bytes per entry (type, size, rva).
        const uint32_t directory = Reserve(12 * m_streams.size());
        for (size_t i = 0; i < m_streams.size(); ++i)
        {
            Put<uint32_t>(static_cast<uint32_t>(directory + 12 * i), m_streams[i].type);
            Put<uint32_t>(static_cast<uint32_t>(directory + 12 * i + 4), m_streams[i].size);
            Put<uint32_t>(static_cast<uint32_t>(directory + 12 * i + 8), m_streams[i].rva);
        }
        // The header is written last so that it carries the final count and directory offset; a
        // test passes its own signature to make a bad one.
        Put<uint32_t>(0, signature);
        Put<uint32_t>(4, 0xa793);
        Put<uint32_t>(8, static_cast<uint32_t>(m_streams.size()));
        Put<uint32_t>(12, directory);
        // Returns a copy of the buffer; a second call to Finish would reserve and fill a second
        // directory.
        return m_bytes;
    }

private:
    struct Stream
    {
        uint32_t type, size, rva;
    };
    std::vector<uint8_t> m_bytes;
    std::vector<Stream> m_streams;
};
} // namespace Morvex::Test
