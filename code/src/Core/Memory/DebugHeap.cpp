// The debug heap's bookkeeping: block headers, guards, the live list.

#include "Core/Memory/DebugHeap.h"

#include "Core/Assert.h"
#include "MemoryPlatform.h"

#include <atomic>
#include <cstring>

namespace Morvex
{
namespace
{
// Sixteen guard bytes keep the payload 16-aligned: the header is a multiple of 16 (asserted in
// Allocate), and so is the front guard after it.
constexpr uint64 kGuardBytes = 16;
// Shared by every DebugHeap in the process. The release store in SetStackCapture pairs with the
// acquire load in Allocate, so a capture function published on one thread is seen whole on
// another.
std::atomic<DebugHeapStackCapture> GCapture{nullptr};
std::atomic<bool> GVerifyEveryAlloc{false};

// Examples: 1 and 16 both give 16, 17 gives 32, 0 gives 0. Allocate never passes 0, because it
// turns a zero size into 1 first.
uint64 RoundUp16(uint64 n)
{
    return (n + 15) & ~uint64(15);
}

// Stops at the first byte that differs from kGuardByte, so any damaged byte counts as a broken
// guard.
bool GuardIntact(const uint8* p)
{
    for (uint64 i = 0; i < kGuardBytes; ++i)
        if (p[i] != DebugHeap::kGuardByte)
            return false;
    return true;
}
} // namespace

// Header, front guard, payload (rounded to 16), back guard. The header stays readable after a free:
// only whole pages inside a freed payload go back to the system.
struct DebugHeap::Block
{
    uint64 magic;
    uint64 size;
    // Free takes span minus size back out of the overhead statistic, so the whole footprint is
    // kept here and never recomputed.
    uint64 span; // the whole block, header to back guard
    Block* prev;
    Block* next;
    uint32 allocationNumber;
    uint32 numFrames;
    void* frames[kMaxFrames];

    // Find accepts only kLive. Free switches the header to kFreed, so a second Free or a lookup of
    // the same pointer finds nothing.
    static constexpr uint64 kLive = 0x4D58444247484550ull;
    static constexpr uint64 kFreed = 0x4D58444247465245ull;

    uint8* FrontGuard() { return reinterpret_cast<uint8*>(this + 1); }
    uint8* Payload() { return FrontGuard() + kGuardBytes; }
    // The back guard sits after the rounded payload. For size 20 the payload is 32 bytes, and
    // bytes 20 to 31 lie between the two guards.
    uint8* BackGuard() { return Payload() + RoundUp16(size); }
};

DebugHeap::DebugHeap(const char* name, uint64 reservation) : MemoryHeap(name)
{
    m_base = static_cast<char*>(MemoryPlatform::Reserve(reservation));
    // When the reservation fails it is taken as 0. The space test in Allocate then fails for every
    // request, and no block is ever served.
    m_reservation = m_base != nullptr ? reservation : 0;
}

DebugHeap::~DebugHeap()
{
    // Releases the whole reservation at once, including any blocks that are still on the live
    // list.
    if (m_base != nullptr)
        MemoryPlatform::Release(m_base, m_reservation);
}

void DebugHeap::SetStackCapture(DebugHeapStackCapture capture)
{
    GCapture.store(capture, std::memory_order_release);
}

void DebugHeap::SetVerifyOnEveryAlloc(bool verify)
{
    GVerifyEveryAlloc.store(verify, std::memory_order_relaxed);
}

void* DebugHeap::Allocate(uint64 size)
{
    // Payloads stay 16-aligned only while headers are whole multiples of 16.
    static_assert(sizeof(Block) % 16 == 0);
    if (GVerifyEveryAlloc.load(std::memory_order_relaxed))
        VerifyAll();
    // Example: a size of 0 becomes 1, then rounds to 16. The span is then sizeof(Block) plus 16 +
    // 16 + 16.
    const uint64 payload = RoundUp16(size == 0 ? 1 : size);
    const uint64 span = sizeof(Block) + kGuardBytes + payload + kGuardBytes;
    void* ptr = nullptr;
    // The first two tests catch sums that wrapped past 2^64; the third is the room left in the
    // reservation.
    if (payload >= size && span > payload && m_reservation - m_next >= span)
    {
        const uint64 end = m_next + span;
        if (end > m_committed)
        {
            const uint64 page = MemoryPlatform::PageSize();
            // Commits up to the next page boundary. With 4096-byte pages, m_committed at 4096 and
            // end at 5000, it commits 4096 bytes and m_committed becomes 8192.
            const uint64 newCommitted = (end + page - 1) / page * page;
            if (MemoryPlatform::Commit(m_base + m_committed, newCommitted - m_committed))
            {
                m_stats.reserved += newCommitted - m_committed;
                m_committed = newCommitted;
            }
        }
        // If Commit failed, m_committed stayed put, end is still beyond it, and ptr stays null.
        if (end <= m_committed)
            ptr = m_base + m_next;
    }
    MX_ASSERT_MSG(ptr, "DebugHeap exhausted. You can try to increase heap maximum size.");
    if (ptr == nullptr)
        return nullptr;
    // Bump allocation only: m_next never moves back and freed spans are never reused. The
    // reservation therefore caps every byte allocated over the heap's lifetime.
    m_next += span;

    Block* b = static_cast<Block*>(ptr);
    // Zeroing sets prev to null and numFrames to 0, which is what a block gets when no capture
    // function is set.
    std::memset(b, 0, sizeof(Block));
    b->magic = Block::kLive;
    b->size = size;
    b->span = span;
    b->allocationNumber = ++m_allocationNumber;
    if (DebugHeapStackCapture capture = GCapture.load(std::memory_order_acquire))
        b->numFrames = capture(b->frames, kMaxFrames);
    std::memset(b->FrontGuard(), kGuardByte, kGuardBytes);
    std::memset(b->BackGuard(), kGuardByte, kGuardBytes);
    // New blocks go in at the head, so walks over the live list see the newest block first.
    b->next = m_live;
    if (m_live != nullptr)
        m_live->prev = b;
    m_live = b;

    ++m_stats.allocations;
    m_stats.used += size;
    m_stats.overhead += span - size;
    m_stats.peakUsed = m_stats.used > m_stats.peakUsed ? m_stats.used : m_stats.peakUsed;
    m_stats.peakReserved = m_stats.reserved > m_stats.peakReserved ? m_stats.reserved : m_stats.peakReserved;
    return b->Payload();
}

DebugHeap::Block* DebugHeap::Find(const void* block) const
{
    const char* p = static_cast<const char*>(block);
    const uint64 headerBytes = sizeof(Block) + kGuardBytes;
    // Below m_base + headerBytes no header could fit. At or past m_next nothing has been handed
    // out.
    if (m_base == nullptr || p < m_base + headerBytes || p >= m_base + m_next)
        return nullptr;
    // Payloads are 16-aligned and every header sits right below its guard.
    if ((reinterpret_cast<uintptr_t>(p) & 15) != 0)
        return nullptr;
    // Steps back over the front guard and then the header to reach the Block.
    Block* b = reinterpret_cast<Block*>(const_cast<char*>(p) - headerBytes);
    return b->magic == Block::kLive ? b : nullptr;
}

bool DebugHeap::Owns(const void* block) const
{
    return Find(block) != nullptr;
}

uint64 DebugHeap::Capacity(const void* block) const
{
    const Block* b = Find(block);
    return b != nullptr ? b->size : 0;
}

void DebugHeap::Free(void* block, uint64 size)
{
    if (block == nullptr)
        return;
    Block* b = Find(block);
    MX_ASSERT_MSG(b != nullptr,
                  "DebugHeap: not a live block of this heap (a double free or a foreign pointer)");
    if (b == nullptr)
        return;
    const uint64 actualSize = b->size;
    // A size of 0 means the caller does not know it; any other size must match the size asked for
    // at allocation.
    const uint64 sizeAligned = size;
    MX_ASSERT(size == 0 || sizeAligned == actualSize);
    MX_ASSERT_MSG(GuardIntact(b->FrontGuard()) && GuardIntact(b->BackGuard()), GetName());

    if (b->prev != nullptr)
        b->prev->next = b->next;
    else
        m_live = b->next;
    if (b->next != nullptr)
        b->next->prev = b->prev;
    b->magic = Block::kFreed;
    // The freed pattern is written before the decommit below, so any bytes that stay mapped still
    // show the pattern.
    std::memset(b->Payload(), kFreedByte, RoundUp16(b->size));

    // Whole pages inside the payload go back to the system; a later touch of them faults.
    const uint64 page = MemoryPlatform::PageSize();
    // Example with 4096-byte pages: a payload at 0x10050 with its back guard at 0x13050 gives from
    // 0x11000 and to 0x13000, so 8192 bytes go back. A payload smaller than a page gives to <=
    // from, and nothing goes back.
    const uintptr_t from = (reinterpret_cast<uintptr_t>(b->Payload()) + page - 1) / page * page;
    const uintptr_t to = reinterpret_cast<uintptr_t>(b->BackGuard()) / page * page;
    if (to > from)
        MemoryPlatform::Decommit(reinterpret_cast<void*>(from), to - from);

    ++m_stats.frees;
    m_stats.used -= actualSize;
    m_stats.overhead -= b->span - actualSize;
}

uint32 DebugHeap::VerifyAll()
{
    uint32 damaged = 0;
    // Walks live blocks only. Guards of freed blocks are not checked again, and each damaged block
    // raises its own assertion.
    for (Block* b = m_live; b != nullptr; b = b->next)
    {
        if (GuardIntact(b->FrontGuard()) && GuardIntact(b->BackGuard()))
            continue;
        ++damaged;
        MX_ASSERT_MSG(false, GetName());
    }
    return damaged;
}

void DebugHeap::Visit(HeapVisitor& visitor)
{
    if (m_base != nullptr)
        visitor.OnSuperchunk(m_base, m_committed);
    for (Block* b = m_live; b != nullptr; b = b->next)
        visitor.OnBlock(b->Payload(), b->size, kUntaggedBlock);
}

uint32 DebugHeap::GetAllocationNumber(const void* block) const
{
    const Block* b = Find(block);
    return b != nullptr ? b->allocationNumber : 0;
}

uint32 DebugHeap::GetFrames(const void* block, void** frames, uint32 capacity) const
{
    const Block* b = Find(block);
    if (b == nullptr)
        return 0;
    // Copies min(numFrames, capacity) frames; the result is 0 when the block is not live.
    const uint32 n = b->numFrames < capacity ? b->numFrames : capacity;
    for (uint32 i = 0; i < n; ++i)
        frames[i] = b->frames[i];
    return n;
}
} // namespace Morvex
