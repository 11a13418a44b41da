// The segregated heap's two parts and the front that routes between them.

#include "Core/Memory/SegregateHeap.h"

#include "Core/Assert.h"
#include "Core/Compiler.h"
#include "Core/Log.h"
#include "Core/Memory/PlatformVirtualMemory.h"
#include "Core/Uptime.h"

#include <bit>
#include <bitset>
#include <cstring>

namespace Morvex
{
namespace
{
// Rounds up to a multiple of any nonzero unit, not only a power of two, by integer division; for
// example RoundUp(100, 16) = 7 * 16 = 112. The sum value + unit - 1 must not wrap, which is why
// AllocateDedicated checks its size before calling.
constexpr uint64 RoundUp(uint64 value, uint64 unit)
{
    return (value + unit - 1) / unit * unit;
}

// Marks a free small cell; it sits where a tagged heap keeps the upper half of a tag pointer, which no
// user-space address has, so a live cell practically never carries it. A marked cell is still
// confirmed on its page's list before a free is refused.
constexpr uint32 kFreeCellMark = 0xF4EEC311u;
// Check word of an allocated chunk (xor its size), cleared when the chunk is freed.
constexpr uint32 kChunkInUse = 0xA110C8EDu;
// Page class of a page that holds no cells. Readers test sizeClass >= kNumClasses, so this value
// must stay above every class index.
constexpr uint16 kNoClass = 0xFFFF;

// Pairs Enter and Leave on a reentrancy counter, so every return inside a guarded scope leaves the
// counter balanced. Copying is deleted so that Leave runs exactly once for each Enter.
class ReentrancyScope
{
public:
    explicit ReentrancyScope(SegregateHeapDetail::ReentrancyCounter& counter) : m_counter(counter)
    {
        m_counter.Enter();
    }
    ~ReentrancyScope() { m_counter.Leave(); }
    ReentrancyScope(const ReentrancyScope&) = delete;
    ReentrancyScope& operator=(const ReentrancyScope&) = delete;

private:
    SegregateHeapDetail::ReentrancyCounter& m_counter;
};
} // namespace

// ---------------------------------------------------------------------------------------------------
// HighFreqHeap

// At the start of every page, in the room of cell 0. Cells start `color` bytes into the page: cells
// of a power-of-two size at the same offset in every page would all fall on the same few sets of
// the processor's caches (a 1 KiB cell uses one set in sixteen), so each new page of a class shifts
// its cells by another cache line.
template <typename Params>
struct HighFreqHeap<Params>::PageHeader
{
    PageHeader* nextAvailable; // next page of the class with free cells, or next page of the free-page list
    // Number of cells on this page's free chain. While it is nonzero the page sits on its class's
    // available list. When it equals CellCount - 1, every cell but the header's is free and Trim
    // can take the page back.
    uint16 freeCount;
    uint16 sizeClass; // kNoClass while on the free-page list (or never formatted)
    // An index, not a byte offset: the cell is at Cells() + index * cellSize. Zero means no free
    // cell, since cell 0 holds the header and is never handed out.
    uint16 m_offsetToFirstFree;
    uint16 color; // byte offset of cell 0, a multiple of 64 below the cell size

    // Base of cell 0; cell i starts i * cellSize bytes further on.
    uint8* Cells() { return reinterpret_cast<uint8*>(this) + color; }
    const uint8* Cells() const { return reinterpret_cast<const uint8*>(this) + color; }
    // Cells that fit, cell 0 (the header's) included.
    uint32 CellCount(uint32 cellSize) const { return (Params::kPageSize - color) / cellSize; }
};

// A free cell links to the next free cell of its page (cell index, 0 = none). Allocation and free
// touch only the cell and its page header.
template <typename Params>
struct HighFreqHeap<Params>::FreeCell
{
    // Index of the next free cell in the same page, with 0 ending the chain. Sixteen bits suffice
    // because a page's cell count is stored in the same width.
    uint16 nextInPage;
    // Padding that puts mark at bytes 12 to 15, the last word of a 16-byte cell of class 0, so the
    // struct fits the smallest cell.
    uint16 unused[5];
    // Holds kFreeCellMark while the cell is free. Allocate and NewPage reset it to 0 when the cell
    // is handed out.
    uint32 mark;
};

namespace
{
// Class c has cells of 16 << c bytes; the smallest class that holds the size is chosen. Worked
// examples: size 17 gives size - 1 = 16 with 59 leading zeros, so 64 - 59 - 4 = 1 and 32-byte
// cells. Size 33 gives 32 with 58 leading zeros, so class 2 and 64-byte cells. Sizes 0 to 16 go to
// class 0.
constexpr uint32 ClassOf(size_t size)
{
    return size <= 16 ? 0 : 64 - static_cast<uint32>(std::countl_zero(size - 1)) - 4;
}
} // namespace

// Unmaps each superchunk whole; pages are never unmapped one by one. Trim only moves them to the
// free-page list.
template <typename Params>
HighFreqHeap<Params>::~HighFreqHeap()
{
    for (uint32 i = 0; i < m_numSuperchunks; ++i)
        PlatformVirtualMemory::Free(m_superchunks[i], Params::kSmallSuperchunkSize);
}

// Pops the first free cell of the first page on the class's available list. The caller routes only
// sizes up to kSmallLimit here. When the class has no available page, a fresh page supplies cell
// 1, which NewPage has already left off the free chain.
template <typename Params>
void* HighFreqHeap<Params>::Allocate(size_t size)
{
    constexpr uint32 kPageSize = Params::kPageSize;
    ReentrancyScope scope(m_reentrancy);
    const uint32 sizeClass = ClassOf(size);
    // For size 100, ClassOf gives 3, so the cell size is 128 and 28 bytes stay unused.
    const uint32 cellSize = 16u << sizeClass;
    PageHeader* page = m_available[sizeClass];
    if (page == nullptr)
    {
        page = NewPage(sizeClass);
        if (page == nullptr)
            return nullptr;
        // Cell 1 of the new page is the caller's block: the header is in cell 0, and the free
        // chain starts at cell 2.
        m_used += cellSize;
        return page->Cells() + cellSize;
    }
    // A page is on the available list only while freeCount is nonzero, so its first-free index
    // must name a real cell.
    const uint32 index = page->m_offsetToFirstFree;
    MX_ASSERT(index > 0 && page->color + index * cellSize < kPageSize);
    FreeCell* cell = reinterpret_cast<FreeCell*>(page->Cells() + index * cellSize);
    page->m_offsetToFirstFree = cell->nextInPage;
    // The page taken is the list head, so setting the head to its successor unlinks it once its
    // last free cell is gone. It rejoins when a cell is freed.
    if (--page->freeCount == 0)
        m_available[sizeClass] = page->nextAvailable;
    // Only the mark is cleared, so that Free does not take this live cell for a free one. The rest
    // of the old free-cell bytes stay as they were.
    cell->mark = 0;
    m_used += cellSize;
    return cell;
}

// Formats a page for the class. The page comes from the free-page list when there is one;
// otherwise a new superchunk is mapped, its address is kept in the sorted table, and its other
// pages go onto the free-page list.
template <typename Params>
typename HighFreqHeap<Params>::PageHeader* HighFreqHeap<Params>::NewPage(uint32 sizeClass)
{
    constexpr uint32 kPageSize = Params::kPageSize;
    constexpr uint64 kSuperchunkSize = Params::kSmallSuperchunkSize;
    PageHeader* page = m_freePages;
    if (page != nullptr)
        m_freePages = page->nextAvailable;
    else
    {
        // A full table makes the allocation fail with null, and Allocate passes that on.
        MX_ASSERT(m_numSuperchunks < kMaxSuperchunks);
        if (m_numSuperchunks >= kMaxSuperchunks)
            return nullptr;
        uint8* base = static_cast<uint8*>(PlatformVirtualMemory::Allocate(kSuperchunkSize));
        if (base == nullptr)
            return nullptr;
        m_reserved += kSuperchunkSize;
        // Lower-bound search for the insertion point. m_superchunks must stay sorted by address,
        // because FindSuperchunk depends on it.
        uint32 lo = 0;
        uint32 hi = m_numSuperchunks;
        while (lo < hi)
        {
            const uint32 mid = (lo + hi) / 2;
            if (m_superchunks[mid] < base)
                lo = mid + 1;
            else
                hi = mid;
        }
        // Shifts the entries above the slot up by one. The count check above guarantees room for
        // them.
        std::memmove(&m_superchunks[lo + 1], &m_superchunks[lo], (m_numSuperchunks - lo) * sizeof(uint8*));
        m_superchunks[lo] = base;
        ++m_numSuperchunks;
        // Pages after the first go on the free-page list in address order.
        PageHeader* rest = m_freePages;
        // Walks from the last page down to page 1 and pushes each page onto the front. With four
        // pages, offsets 3, 2 and 1 are pushed, giving the list 1, 2, 3 and then the older free
        // pages. Page 0 stays out because the caller gets it, and the loop stops before offset 0,
        // so the unsigned offset never wraps.
        for (uint64 offset = kSuperchunkSize - kPageSize; offset >= kPageSize; offset -= kPageSize)
        {
            PageHeader* free = reinterpret_cast<PageHeader*>(base + offset);
            // Marks pages that are mapped but not formatted, so that IsBlock, Free, Visit and Trim
            // pass them by.
            free->sizeClass = kNoClass;
            free->nextAvailable = rest;
            rest = free;
        }
        m_freePages = rest;
        page = reinterpret_cast<PageHeader*>(base);
    }

    const uint32 cellSize = 16u << sizeClass;
    // Counts the distinct 64-byte offsets below the cell size. A 1 KiB cell has 16 (offsets 0 to
    // 960), and cells of 64 bytes or less have only offset 0.
    const uint32 colors = cellSize > 64 ? cellSize / 64 : 1;
    // A single counter cycles through the colors for new pages of every class.
    page->color = static_cast<uint16>((m_nextColor++ % colors) * 64);
    // Includes cell 0. Worked example: a 16384-byte page with 1 KiB cells and color 192 holds
    // (16384 - 192) / 1024 = 15 cells. Cell 0 is the header's, cell 1 goes to the caller, and 13
    // cells are left free.
    const uint32 cells = page->CellCount(cellSize);
    uint8* bytes = page->Cells();
    page->sizeClass = static_cast<uint16>(sizeClass);
    // Leaves out cell 0 (the header's) and cell 1 (the caller's).
    page->freeCount = static_cast<uint16>(cells - 2);
    // When only cells 0 and 1 fit, the chain is empty from the start.
    page->m_offsetToFirstFree = cells > 2 ? 2 : 0;
    // Cell 1 goes to the caller; cells 2 .. cells-1 are chained in address order.
    for (uint32 i = 2; i < cells; ++i)
    {
        FreeCell* cell = reinterpret_cast<FreeCell*>(bytes + i * cellSize);
        // The last cell ends the chain with 0.
        cell->nextInPage = static_cast<uint16>(i + 1 < cells ? i + 1 : 0);
        cell->mark = kFreeCellMark;
    }
    // A page reused from the free-page list may still carry a free mark in cell 1 from an earlier
    // format. Without this reset, freeing that block could be refused as a double free.
    reinterpret_cast<FreeCell*>(bytes + cellSize)->mark = 0;
    // A page with no free cells stays off the available list until Free gives it one.
    if (page->freeCount != 0)
    {
        page->nextAvailable = m_available[sizeClass];
        m_available[sizeClass] = page;
    }
    // Overhead is the page bytes outside the cells that can be handed out: the color gap, the
    // header cell and the tail too small for a cell. Trim subtracts the same amount when it takes
    // the page back.
    m_overhead += kPageSize - (cells - 1) * cellSize;
    return page;
}

// Returns the index of the small superchunk that holds p, or -1. Every small superchunk has the
// same size, so one range check follows the search.
template <typename Params>
int32 HighFreqHeap<Params>::FindSuperchunk(const void* p) const
{
    const uint8* address = static_cast<const uint8*>(p);
    uint32 count = m_numSuperchunks;
    if (count == 0)
        return -1;
    // The last superchunk that starts at or below the address (or the first one). The halving
    // compiles to conditional moves: frees in random order would mispredict a branch per step.
    uint8* const* base = m_superchunks;
    // After the loop, base points to the last entry whose start is at or below the address, or to
    // entry 0. With 5 entries, the halves are 2, 1 and 1, leaving counts 3, 2 and 1.
    while (count > 1)
    {
        const uint32 half = count / 2;
        base = base[half] <= address ? base + half : base;
        count -= half;
    }
    // An address below the first superchunk wraps to a huge distance.
    return uint64(address - *base) < Params::kSmallSuperchunkSize ? static_cast<int32>(base - m_superchunks)
                                                                  : -1;
}

// True for any address inside a small superchunk, even a header or a free cell.
template <typename Params>
bool HighFreqHeap<Params>::Contains(const void* p) const
{
    return FindSuperchunk(p) >= 0;
}

// Accepts the start of any cell from index 1 up on a formatted page. Whether the cell is free is
// not checked. cellSize is written only once a class has been found.
template <typename Params>
bool HighFreqHeap<Params>::IsBlock(const void* p, uint32& cellSize) const
{
    if (FindSuperchunk(p) < 0)
        return false;
    const uintptr_t address = reinterpret_cast<uintptr_t>(p);
    // Relies on every page starting at a multiple of kPageSize, so masking the address finds its
    // header.
    const PageHeader* page = reinterpret_cast<const PageHeader*>(address & ~uintptr_t(Params::kPageSize - 1));
    if (page->sizeClass >= kNumClasses)
        return false;
    cellSize = 16u << page->sizeClass;
    // Below the first cell the difference wraps to a huge offset.
    const uintptr_t offset = address - reinterpret_cast<uintptr_t>(page->Cells());
    // Offset 0 is cell 0, the header's. The mask test works because cell sizes are powers of two.
    return offset != 0 && (offset & (cellSize - 1)) == 0 && offset / cellSize < page->CellCount(cellSize);
}

// Copies a block's page header fields for inspection. Like IsBlock, it also succeeds for a cell
// that is free.
template <typename Params>
bool HighFreqHeap<Params>::GetPageInfo(const void* p, SmallPageInfo& info) const
{
    uint32 cellSize = 0;
    if (!IsBlock(p, cellSize))
        return false;
    const PageHeader* page = reinterpret_cast<const PageHeader*>(reinterpret_cast<uintptr_t>(p) &
                                                                 ~uintptr_t(Params::kPageSize - 1));
    info.page = const_cast<PageHeader*>(page);
    info.cellSize = cellSize;
    info.freeCount = page->freeCount;
    info.firstFree = page->m_offsetToFirstFree;
    return true;
}

// Walks the page's chain from its first free cell. The walk takes at most freeCount + 1 steps, so
// a damaged chain ends the search rather than looping.
template <typename Params>
bool HighFreqHeap<Params>::IsOnPageFreeList(const PageHeader* page, uint32 index, uint32 cellSize) const
{
    const uint8* bytes = page->Cells();
    uint32 current = page->m_offsetToFirstFree;
    // Bounded by the free count so that a damaged list cannot loop.
    for (uint32 steps = 0; current != 0 && steps <= page->freeCount; ++steps)
    {
        if (current == index)
            return true;
        current = reinterpret_cast<const FreeCell*>(bytes + current * cellSize)->nextInPage;
    }
    return false;
}

// Checks the pointer fully before touching any state. A foreign address, a header, an unformatted
// page or a misaligned pointer each get their own result. Only a live cell is pushed onto its
// page's chain.
template <typename Params>
SmallFreeResult HighFreqHeap<Params>::Free(void* p)
{
    // The freed cell is the one line of the free that is likely cold: start fetching it while the
    // superchunk and the page are looked up. A prefetch of a foreign address does not fault.
    PrefetchForWrite(p);
    if (FindSuperchunk(p) < 0)
        return SmallFreeResult::NotInHeap;
    const uintptr_t address = reinterpret_cast<uintptr_t>(p);
    PageHeader* page = reinterpret_cast<PageHeader*>(address & ~uintptr_t(Params::kPageSize - 1));
    const uint32 sizeClass = page->sizeClass;
    if (sizeClass >= kNumClasses)
        return SmallFreeResult::NotABlock;
    const uint32 cellSize = 16u << sizeClass;
    const uintptr_t offset = address - reinterpret_cast<uintptr_t>(page->Cells());
    if (offset == 0 || (offset & (cellSize - 1)) != 0 || offset / cellSize >= page->CellCount(cellSize))
        return SmallFreeResult::NotABlock;
    // Equal to offset / cellSize, because cellSize is 1 << (sizeClass + 4).
    const uint32 index = static_cast<uint32>(offset >> (sizeClass + 4));
    FreeCell* cell = static_cast<FreeCell*>(p);
    // The mark test is cheap and rules out most live cells. The list walk confirms a true double
    // free, so a live cell whose data happens to match the mark is still freed.
    if (cell->mark == kFreeCellMark && IsOnPageFreeList(page, index, cellSize))
        return SmallFreeResult::AlreadyFree;

    // The reentrancy scope covers only the mutation; the checks above change no state.
    ReentrancyScope scope(m_reentrancy);
    // The cell goes on the head, so the most recently freed cell is the next one Allocate hands
    // out from this page.
    cell->nextInPage = page->m_offsetToFirstFree;
    cell->mark = kFreeCellMark;
    page->m_offsetToFirstFree = static_cast<uint16>(index);
    // A page going from zero free cells to one rejoins its class's available list.
    if (page->freeCount++ == 0)
    {
        page->nextAvailable = m_available[sizeClass];
        m_available[sizeClass] = page;
    }
    // m_used counts whole cells, not the sizes that were requested.
    m_used -= cellSize;
    return SmallFreeResult::Freed;
}

// Reports every small superchunk, then every allocated cell. Free cells are found by walking each
// page's chain into a bitset, and unformatted pages are passed by through their class. The bitset
// has room for one bit per 16-byte cell, the most a page can hold.
template <typename Params>
void HighFreqHeap<Params>::Visit(HeapVisitor& visitor) const
{
    constexpr uint32 kPageSize = Params::kPageSize;
    for (uint32 i = 0; i < m_numSuperchunks; ++i)
        visitor.OnSuperchunk(m_superchunks[i], Params::kSmallSuperchunkSize);
    for (uint32 i = 0; i < m_numSuperchunks; ++i)
    {
        for (uint64 offset = 0; offset < Params::kSmallSuperchunkSize; offset += kPageSize)
        {
            const PageHeader* page = reinterpret_cast<const PageHeader*>(m_superchunks[i] + offset);
            if (page->sizeClass >= kNumClasses)
                continue;
            const uint32 cellSize = 16u << page->sizeClass;
            const uint32 cells = page->CellCount(cellSize);
            std::bitset<kPageSize / 16> isFree;
            const uint8* bytes = page->Cells();
            uint32 current = page->m_offsetToFirstFree;
            // Also stops at an index past the page's cells, so a damaged chain cannot set a bit
            // beyond the page.
            for (uint32 steps = 0; current != 0 && current < cells && steps <= page->freeCount; ++steps)
            {
                isFree.set(current);
                current = reinterpret_cast<const FreeCell*>(bytes + current * cellSize)->nextInPage;
            }
            // Starts at 1, because cell 0 holds the header.
            for (uint32 cell = 1; cell < cells; ++cell)
            {
                if (!isFree.test(cell))
                    visitor.OnBlock(const_cast<uint8*>(bytes) + cell * cellSize, cellSize, kUntaggedBlock);
            }
        }
    }
}

// Moves pages whose cells are all free from each class's available list to the free-page list. The
// memory stays mapped, and superchunks are not released here. A page with no free cell is never on
// the available list, but it cannot be wholly free either.
template <typename Params>
void HighFreqHeap<Params>::Trim()
{
    constexpr uint32 kPageSize = Params::kPageSize;
    ReentrancyScope scope(m_reentrancy);
    for (uint32 sizeClass = 0; sizeClass < kNumClasses; ++sizeClass)
    {
        const uint32 cellSize = 16u << sizeClass;
        // Holding the address of the link, not the page, lets a page be unlinked without tracking
        // its predecessor.
        for (PageHeader** link = &m_available[sizeClass]; *link != nullptr;)
        {
            PageHeader* page = *link;
            const uint32 wholeFree = page->CellCount(cellSize) - 1;
            if (page->freeCount != wholeFree)
            {
                link = &page->nextAvailable;
                continue;
            }
            *link = page->nextAvailable;
            page->sizeClass = kNoClass;
            page->nextAvailable = m_freePages;
            m_freePages = page;
            // Reverses the overhead NewPage added for this page: the same color and class give the
            // same figure.
            m_overhead -= kPageSize - wholeFree * cellSize;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// LowFreqHeap

// Header of a chunk; the payload follows it. A chunk is free exactly when the header after it has
// bit 0 of prevSpan set; bits 1-31 are then the distance back to the free chunk's header.
template <typename Params>
struct LowFreqHeap<Params>::Chunk
{
    // Zero while the preceding chunk is allocated, or at a leading border's first chunk.
    uint32 prevSpan;
    uint32 size;      // payload bytes; 0 marks a superchunk border
    uint32 requested; // the caller's size; the superchunk size in the leading border
    uint32 check;     // kChunkInUse ^ size while allocated; list index + 1 while listed; else 0

    // The payload starts right after the header's four 32-bit words, 16 bytes in all.
    uint8* Payload() { return reinterpret_cast<uint8*>(this) + sizeof(Chunk); }
    // The chunk after this one in address order; chunks within a superchunk are contiguous.
    Chunk* Next() { return reinterpret_cast<Chunk*>(Payload() + size); }
    // Meaningful only when bit 0 is set; the mask drops that bit.
    Chunk* PrevFree() { return reinterpret_cast<Chunk*>(reinterpret_cast<uint8*>(this) - (prevSpan & ~1u)); }
    // Reads the next chunk's header, so a chunk's own header never states whether it is free.
    bool IsFree() { return (Next()->prevSpan & 1) != 0; }
    // A free chunk keeps its list links in its payload, so every payload must be large enough to
    // hold a FreeLink.
    FreeLink* Link() { return reinterpret_cast<FreeLink*>(Payload()); }
    static Chunk* FromLink(FreeLink* link)
    {
        return reinterpret_cast<Chunk*>(reinterpret_cast<uint8*>(link) - sizeof(Chunk));
    }
    static Chunk* FromPayload(const void* p)
    {
        return reinterpret_cast<Chunk*>(const_cast<uint8*>(static_cast<const uint8*>(p)) - sizeof(Chunk));
    }
};

namespace
{
// Exact list of a chunk with `payload` bytes, or -1 for the overflow list.
template <typename Params>
int32 ListIndex(uint64 payload)
{
    // The first exact list holds payloads one granule above kSmallLimit: kSmallLimit + kGranule
    // gives index 0, and one more granule gives index 1. Smaller payloads and those past the last
    // list give -1.
    const int64 index = int64(payload / Params::kGranule) - int64(Params::kSmallLimit / Params::kGranule) - 1;
    return index >= 0 && index < LowFreqHeap<Params>::kNumExactLists ? static_cast<int32>(index) : -1;
}
} // namespace

// Each list head is a sentinel that links to itself, so an empty list has head->next == head and
// inserts and unlinks need no null checks.
template <typename Params>
LowFreqHeap<Params>::LowFreqHeap()
{
    for (FreeLink& list : m_lists)
        list.next = list.prev = &list;
}

// Unmaps every superchunk, dedicated ones included.
template <typename Params>
LowFreqHeap<Params>::~LowFreqHeap()
{
    for (uint32 i = 0; i < m_superchunksAllocated; ++i)
        PlatformVirtualMemory::Free(m_superchunks[i].base, m_superchunks[i].size);
}

// Pushes a free chunk onto the front of its size's exact list, or onto the overflow list. Its
// check word records the list, so Unlink can find the right count later.
template <typename Params>
void LowFreqHeap<Params>::InsertHead(Chunk* chunk)
{
    const int32 index = ListIndex<Params>(chunk->size);
    const uint32 list = index >= 0 ? static_cast<uint32>(index) : kNumExactLists;
    FreeLink* head = &m_lists[list];
    FreeLink* link = chunk->Link();
    link->next = head->next;
    link->prev = head;
    head->next->prev = link;
    head->next = link;
    chunk->check = list + 1;
    // The bitmap bit is set only on the zero-to-one transition. FindChunk scans the bitmap to skip
    // empty lists.
    if (index >= 0 && m_listCounts[index]++ == 0)
        m_bitmap[index / 64] |= uint64(1) << (index % 64);
}

// Appends a chunk at the tail of the overflow list, behind all older entries, so the first-fit
// walk reaches it last. No count is kept for this list.
template <typename Params>
void LowFreqHeap<Params>::InsertOverflowTail(Chunk* chunk)
{
    FreeLink* head = &m_lists[kNumExactLists];
    FreeLink* link = chunk->Link();
    link->next = head;
    link->prev = head->prev;
    head->prev->next = link;
    head->prev = link;
    chunk->check = kNumExactLists + 1;
}

template <typename Params>
void LowFreqHeap<Params>::Unlink(Chunk* chunk)
{
    FreeLink* link = chunk->Link();
    link->prev->next = link->next;
    link->next->prev = link->prev;
    // The check word of a free chunk names its list: an exact-list size may sit on the overflow list.
    const uint32 list = chunk->check - 1;
    chunk->check = 0;
    if (list < kNumExactLists && --m_listCounts[list] == 0)
        m_bitmap[list / 64] &= ~(uint64(1) << (list % 64));
}

// Same search as the small part. Entries differ in size, so the range check uses the entry's own
// size.
template <typename Params>
int32 LowFreqHeap<Params>::FindSuperchunk(const void* p) const
{
    const uint8* address = static_cast<const uint8*>(p);
    uint32 count = m_superchunksAllocated;
    if (count == 0)
        return -1;
    // As in the small part: branch-free halving, then one range check.
    const Superchunk* entry = m_superchunks;
    while (count > 1)
    {
        const uint32 half = count / 2;
        entry = entry[half].base <= address ? entry + half : entry;
        count -= half;
    }
    return uint64(address - entry->base) < entry->size ? static_cast<int32>(entry - m_superchunks) : -1;
}

// Keeps the table sorted by base address. The result is false only when the table is full.
template <typename Params>
bool LowFreqHeap<Params>::InsertSuperchunk(const Superchunk& entry)
{
    if (m_superchunksAllocated >= Params::MAX_SUPERCHUNKS)
        return false;
    uint32 lo = 0;
    uint32 hi = m_superchunksAllocated;
    while (lo < hi)
    {
        const uint32 mid = (lo + hi) / 2;
        if (m_superchunks[mid].base < entry.base)
            lo = mid + 1;
        else
            hi = mid;
    }
    std::memmove(&m_superchunks[lo + 1], &m_superchunks[lo],
                 (m_superchunksAllocated - lo) * sizeof(Superchunk));
    m_superchunks[lo] = entry;
    ++m_superchunksAllocated;
    return true;
}

// Closes the gap left by the removed entry; entries above it move down one index.
template <typename Params>
void LowFreqHeap<Params>::RemoveSuperchunk(uint32 index)
{
    std::memmove(&m_superchunks[index], &m_superchunks[index + 1],
                 (m_superchunksAllocated - index - 1) * sizeof(Superchunk));
    --m_superchunksAllocated;
}

// Logs the whole table when it is full. For each shared superchunk, it walks the chunks from the
// one after the leading border up to the trailing border, whose size is 0.
template <typename Params>
void LowFreqHeap<Params>::DumpSuperchunks() const
{
    Log::Printf(__FILE__, __LINE__, Log::Fatal, "m_superchunksAllocated == MAX_SUPERCHUNKS");
    for (uint32 i = 0; i < m_superchunksAllocated; ++i)
    {
        const Superchunk& superchunk = m_superchunks[i];
        Log::Printf(__FILE__, __LINE__, Log::Info, "%u: h border %p", i, static_cast<void*>(superchunk.base));
        if (superchunk.dedicated)
            continue;
        Chunk* chunk = reinterpret_cast<Chunk*>(superchunk.base + sizeof(Chunk));
        Log::Printf(__FILE__, __LINE__, Log::Info, "%u: h first %p", i, static_cast<void*>(chunk));
        for (; chunk->size != 0; chunk = chunk->Next())
        {
            Log::Printf(__FILE__, __LINE__, Log::Info, "%u: h at %p free:%c prevfree:%c size:%u obj:%p", i,
                        static_cast<void*>(chunk), chunk->IsFree() ? '+' : '-',
                        (chunk->prevSpan & 1) ? '+' : '-', chunk->size, static_cast<void*>(chunk->Payload()));
        }
    }
}

// Returns an unlinked free chunk of at least `rounded` bytes, which may be larger. It tries the
// exact list first, then the next non-empty exact list through the bitmap, and otherwise searches
// the overflow list first-fit.
template <typename Params>
typename LowFreqHeap<Params>::Chunk* LowFreqHeap<Params>::FindChunk(uint64 rounded)
{
    if (rounded <= kListLimit)
    {
        // `rounded` is a granule multiple above kSmallLimit here. So rounded = kSmallLimit +
        // kGranule gives (kGranule - 1) / kGranule = 0, the same index ListIndex computes.
        uint32 index = static_cast<uint32>((rounded - Params::kSmallLimit - 1) / Params::kGranule);
        if (m_listCounts[index] == 0)
        {
            // The lowest non-empty list above: every chunk there is at least one granule larger.
            uint32 word = index / 64;
            // Masks off the lists below the wanted one in the first word.
            uint64 bits = m_bitmap[word] & (~uint64(0) << (index % 64));
            while (bits == 0 && ++word < kNumExactLists / 64)
                bits = m_bitmap[word];
            // With no non-empty list above, the index becomes kNumExactLists, which falls through
            // to the overflow search.
            index = bits != 0 ? word * 64 + static_cast<uint32>(std::countr_zero(bits)) : kNumExactLists;
        }
        if (index < kNumExactLists)
        {
            Chunk* chunk = Chunk::FromLink(m_lists[index].next);
            Unlink(chunk);
            return chunk;
        }
    }
    // A linear first-fit walk. Trim sorts this list by address, so after a trim the walk prefers
    // lower addresses.
    FreeLink* head = &m_lists[kNumExactLists];
    for (FreeLink* link = head->next; link != head; link = link->next)
    {
        Chunk* chunk = Chunk::FromLink(link);
        if (chunk->size >= rounded)
        {
            Unlink(chunk);
            return chunk;
        }
    }
    return nullptr;
}

// Maps a superchunk rounded up to kLargeSuperchunkStep and lays it out as leading border, one
// chunk over the rest, and trailing border. The chunk is returned unlisted, for Allocate to split
// or use whole.
template <typename Params>
typename LowFreqHeap<Params>::Chunk* LowFreqHeap<Params>::NewSuperchunk(uint64 rounded)
{
    const uint64 size = RoundUp(rounded + kSuperchunkOverhead, Params::kLargeSuperchunkStep);
    if (m_superchunksAllocated >= Params::MAX_SUPERCHUNKS)
    {
        DumpSuperchunks();
        MX_ASSERT(m_superchunksAllocated < Params::MAX_SUPERCHUNKS);
        return nullptr;
    }
    uint8* base = static_cast<uint8*>(PlatformVirtualMemory::Allocate(size));
    if (base == nullptr)
        return nullptr;
    // The result is not checked; the table-full test above has already guaranteed a free slot.
    InsertSuperchunk({base, size, 0, false});
    m_reserved += size;
    m_overhead += kSuperchunkOverhead;
    // Leading border, one chunk over the rest, trailing border (free bit set: the chunk is free).
    Chunk* border = reinterpret_cast<Chunk*>(base);
    *border = {0, 0, static_cast<uint32>(size), 0};
    // The first chunk has prevSpan 0, since the leading border before it is not a free chunk.
    Chunk* chunk = border + 1;
    *chunk = {0, static_cast<uint32>(size - kSuperchunkOverhead), 0, 0};
    // The trailing border. Its size of 0 ends every chunk walk.
    Chunk* end = chunk->Next();
    *end = {static_cast<uint32>(reinterpret_cast<uint8*>(end) - reinterpret_cast<uint8*>(chunk)) | 1u, 0, 0,
            0};
    return chunk;
}

// Gives the block a mapping of its own with no chunk header, so the returned pointer is the
// mapping's base. The caller's size is kept in the table entry.
template <typename Params>
void* LowFreqHeap<Params>::AllocateDedicated(size_t size)
{
    const uint64 granularity = PlatformVirtualMemory::GetConstants().m_allocationGranularity;
    // A size that cannot be rounded is asked for as the largest block there is: the system refuses it.
    const uint64 mapped = size <= ~uint64(0) - granularity ? RoundUp(size, granularity) : ~(granularity - 1);
    if (m_superchunksAllocated >= Params::MAX_SUPERCHUNKS)
    {
        DumpSuperchunks();
        MX_ASSERT(m_superchunksAllocated < Params::MAX_SUPERCHUNKS);
        return nullptr;
    }
    uint8* base = static_cast<uint8*>(PlatformVirtualMemory::Allocate(mapped));
    if (base == nullptr)
        return nullptr;
    InsertSuperchunk({base, mapped, size, true});
    m_reserved += mapped;
    m_used += size;
    // The rounding slack of the mapping counts as overhead.
    m_overhead += mapped - size;
    return base;
}

template <typename Params>
void* LowFreqHeap<Params>::Allocate(size_t size)
{
    ReentrancyScope scope(m_reentrancy);
    // Sizes that no chunk of a superchunk could hold get a mapping of their own.
    if (size > kMaxChunkPayload - kSuperchunkOverhead)
        return AllocateDedicated(size);
    // Sizes up to kListLimit round to whole granules, so they match an exact list; larger ones
    // round only to 16.
    const uint64 rounded = size <= kListLimit ? RoundUp(size, Params::kGranule) : RoundUp(size, 16);

    Chunk* chunk = FindChunk(rounded);
    bool fresh = false;
    if (chunk == nullptr)
    {
        chunk = NewSuperchunk(rounded);
        if (chunk == nullptr)
            return nullptr;
        fresh = true;
    }
    // The chunk is now allocated, so the free bit in the next header is cleared.
    chunk->Next()->prevSpan = 0;
    if (chunk->size - rounded > Params::kSplitRest)
    {
        // The rest's header follows the rounded payload. Its own payload is what remains after
        // that 16-byte header.
        Chunk* rest = reinterpret_cast<Chunk*>(chunk->Payload() + rounded);
        *rest = {0, static_cast<uint32>(chunk->size - rounded - sizeof(Chunk)), 0, 0};
        chunk->size = static_cast<uint32>(rounded);
        Chunk* after = rest->Next();
        // Records the rest as free in the header after it, with the distance back to it.
        after->prevSpan =
            static_cast<uint32>(reinterpret_cast<uint8*>(after) - reinterpret_cast<uint8*>(rest)) | 1u;
        // The remainder of a fresh superchunk goes to the overflow tail; any other remainder is
        // listed by size.
        if (fresh)
            InsertOverflowTail(rest);
        else
            InsertHead(rest);
        m_overhead += sizeof(Chunk);
    }
    chunk->requested = static_cast<uint32>(size);
    // Binding the check word to the size lets IsLiveChunk reject a header whose size and check
    // disagree.
    chunk->check = kChunkInUse ^ chunk->size;
    m_used += size;
    m_overhead += chunk->size - size;
    return chunk->Payload();
}

// Accepts p only as the payload of an allocated chunk in a shared superchunk. p must lie inside
// the chunk area and be 16-byte aligned, and the header must pass the size and check-word tests.
// The chunk must end inside the superchunk, and the next header must not mark it free.
template <typename Params>
bool LowFreqHeap<Params>::IsLiveChunk(const Superchunk& superchunk, const void* p) const
{
    const uint8* address = static_cast<const uint8*>(p);
    // The first payload comes after the leading border and the first chunk's header.
    const uint8* first = superchunk.base + 2 * sizeof(Chunk);
    const uint8* endBorder = superchunk.base + superchunk.size - 2 * sizeof(Chunk);
    if (address < first || address >= endBorder || (reinterpret_cast<uintptr_t>(p) & 15) != 0)
        return false;
    Chunk* chunk = Chunk::FromPayload(p);
    // The header after the chunk is read only once the size is known to stay inside the superchunk.
    return chunk->size != 0 && chunk->check == (kChunkInUse ^ chunk->size) &&
           uint64(endBorder - address) >= chunk->size && (chunk->Next()->prevSpan & 1) == 0;
}

// A dedicated block matches only at its base, with the mapped size as its capacity. A chunk must
// pass IsLiveChunk, and then reports its payload size and the caller's size.
template <typename Params>
bool LowFreqHeap<Params>::IsBlock(const void* p, uint64& capacity, uint64& requested) const
{
    const int32 index = FindSuperchunk(p);
    if (index < 0)
        return false;
    const Superchunk& superchunk = m_superchunks[index];
    if (superchunk.dedicated)
    {
        if (p != superchunk.base)
            return false;
        capacity = superchunk.size;
        requested = superchunk.requested;
        return true;
    }
    if (!IsLiveChunk(superchunk, p))
        return false;
    const Chunk* chunk = Chunk::FromPayload(p);
    capacity = chunk->size;
    requested = chunk->requested;
    return true;
}

// Returns false and changes nothing for a pointer that is not a live block. Otherwise the chunk is
// merged with any free neighbour on either side, and the result is listed once.
template <typename Params>
bool LowFreqHeap<Params>::Free(void* p)
{
    const int32 index = FindSuperchunk(p);
    if (index < 0)
        return false;
    if (m_superchunks[index].dedicated)
    {
        if (p != m_superchunks[index].base)
            return false;
        ReentrancyScope scope(m_reentrancy);
        // Copied before RemoveSuperchunk shifts the table over this entry.
        const Superchunk superchunk = m_superchunks[index];
        RemoveSuperchunk(static_cast<uint32>(index));
        m_used -= superchunk.requested;
        m_overhead -= superchunk.size - superchunk.requested;
        m_reserved -= superchunk.size;
        PlatformVirtualMemory::Free(superchunk.base, superchunk.size);
        return true;
    }
    if (!IsLiveChunk(m_superchunks[index], p))
        return false;
    ReentrancyScope scope(m_reentrancy);
    Chunk* chunk = Chunk::FromPayload(p);
    m_used -= chunk->requested;
    m_overhead -= chunk->size - chunk->requested;
    chunk->check = 0;
    Chunk* next = chunk->Next();
    // A free predecessor absorbs this chunk. It is unlinked first, because its new size may belong
    // on another list.
    if ((chunk->prevSpan & 1) != 0)
    {
        Chunk* previous = chunk->PrevFree();
        Unlink(previous);
        previous->size += static_cast<uint32>(sizeof(Chunk)) + chunk->size;
        chunk = previous;
        m_overhead -= sizeof(Chunk);
    }
    // A listed chunk's check word names its list (1 .. kNumExactLists + 1); an allocated chunk's and a
    // border's never falls in that range. Reading it spares the header after `next`, another line.
    if (next->check - 1u <= kNumExactLists)
    {
        // The free successor is absorbed the same way; its header becomes payload.
        Unlink(next);
        chunk->size += static_cast<uint32>(sizeof(Chunk)) + next->size;
        m_overhead -= sizeof(Chunk);
    }
    // The header after the merged chunk gets the free bit and the distance back to it.
    Chunk* after = chunk->Next();
    after->prevSpan =
        static_cast<uint32>(reinterpret_cast<uint8*>(after) - reinterpret_cast<uint8*>(chunk)) | 1u;
    // Listed by its merged size; a merged chunk may pass kListLimit and go to the overflow list.
    InsertHead(chunk);
    return true;
}

// Changes only the recorded requested size in place. The caller must pass a live block and a new
// size within its capacity, as Reallocate does after IsBlock. The index is used without a check.
template <typename Params>
void LowFreqHeap<Params>::Resize(void* p, size_t newSize)
{
    ReentrancyScope scope(m_reentrancy);
    const int32 index = FindSuperchunk(p);
    // A reference into the table entry; it is used only for a dedicated block.
    uint64& requested = m_superchunks[index].requested;
    if (m_superchunks[index].dedicated)
    {
        m_used = m_used - requested + newSize;
        m_overhead = m_overhead + requested - newSize;
        requested = newSize;
        return;
    }
    Chunk* chunk = Chunk::FromPayload(p);
    m_used = m_used - chunk->requested + newSize;
    m_overhead = m_overhead + chunk->requested - newSize;
    chunk->requested = static_cast<uint32>(newSize);
}

// Reports each superchunk and, within it, each allocated block with the caller's size, not the
// chunk's capacity.
template <typename Params>
void LowFreqHeap<Params>::Visit(HeapVisitor& visitor) const
{
    for (uint32 i = 0; i < m_superchunksAllocated; ++i)
    {
        const Superchunk& superchunk = m_superchunks[i];
        visitor.OnSuperchunk(superchunk.base, superchunk.size);
        if (superchunk.dedicated)
        {
            visitor.OnBlock(superchunk.base, superchunk.requested, kUntaggedBlock);
            continue;
        }
        for (Chunk* chunk = reinterpret_cast<Chunk*>(superchunk.base) + 1; chunk->size != 0;
             chunk = chunk->Next())
        {
            if (!chunk->IsFree())
                visitor.OnBlock(chunk->Payload(), chunk->requested, kUntaggedBlock);
        }
    }
}

// Sorts the overflow list by chunk address, since the comparison is between link pointers, and
// rejoins it to the sentinel afterwards.
template <typename Params>
void LowFreqHeap<Params>::SortOverflowList()
{
    // Bottom-up merge sort of the singly linked view, then the back links are rebuilt.
    FreeLink* head = &m_lists[kNumExactLists];
    FreeLink* list = head->next == head ? nullptr : head->next;
    // Breaks the ring into a null-terminated list. On an empty list this writes head->next, which
    // the final relink sets back to head.
    head->prev->next = nullptr;
    for (size_t width = 1;; width *= 2)
    {
        FreeLink* result = nullptr;
        FreeLink** tail = &result;
        FreeLink* rest = list;
        uint32 merges = 0;
        while (rest != nullptr)
        {
            ++merges;
            FreeLink* left = rest;
            FreeLink* right = rest;
            size_t leftCount = 0;
            while (right != nullptr && leftCount < width)
            {
                right = right->next;
                ++leftCount;
            }
            size_t rightCount = width;
            // Merges two runs of up to `width` links, always taking the lower address first.
            while (leftCount > 0 || (rightCount > 0 && right != nullptr))
            {
                FreeLink* taken;
                if (leftCount == 0 || (rightCount > 0 && right != nullptr && right < left))
                {
                    taken = right;
                    right = right->next;
                    --rightCount;
                }
                else
                {
                    taken = left;
                    left = left->next;
                    --leftCount;
                }
                *tail = taken;
                tail = &taken->next;
            }
            rest = right;
        }
        *tail = nullptr;
        list = result;
        // A pass with a single merge means the whole list is one sorted run.
        if (merges <= 1)
            break;
    }
    // Rebuilds the back links the merge ignored.
    FreeLink* previous = head;
    for (FreeLink* link = list; link != nullptr; link = link->next)
    {
        link->prev = previous;
        previous->next = link;
        previous = link;
    }
    previous->next = head;
    head->prev = previous;
}

// Unmaps each shared superchunk that has gone back to a single free chunk. Walking the table from
// the end lets RemoveSuperchunk shift entries without any being skipped. The overflow list is then
// sorted by address.
template <typename Params>
void LowFreqHeap<Params>::Trim()
{
    ReentrancyScope scope(m_reentrancy);
    for (uint32 i = m_superchunksAllocated; i-- > 0;)
    {
        const Superchunk superchunk = m_superchunks[i];
        if (superchunk.dedicated)
            continue;
        Chunk* chunk = reinterpret_cast<Chunk*>(superchunk.base) + 1;
        // A size equal to the whole chunk area means the superchunk holds one unsplit chunk.
        if (chunk->size != superchunk.size - kSuperchunkOverhead || !chunk->IsFree())
            continue;
        Unlink(chunk);
        RemoveSuperchunk(i);
        m_reserved -= superchunk.size;
        m_overhead -= kSuperchunkOverhead;
        PlatformVirtualMemory::Free(superchunk.base, superchunk.size);
    }
    SortOverflowList();
}

// ---------------------------------------------------------------------------------------------------
// SegregateHeap

template <typename Params>
void SegregateHeap<Params>::UpdateStats()
{
    // Adds up both parts and keeps the peaks. The + 1 in each share avoids a division by zero. For
    // example, 300 small bytes out of 599 used gives 300 / 600 = 0.5.
    const SegregateHeapPartStats small = m_small.GetStats();
    const SegregateHeapPartStats large = m_large.GetStats();
    m_stats.used = small.used + large.used;
    m_stats.overhead = small.overhead + large.overhead;
    m_stats.reserved = small.reserved + large.reserved;
    if (m_stats.used > m_stats.peakUsed)
        m_stats.peakUsed = m_stats.used;
    if (m_stats.reserved > m_stats.peakReserved)
        m_stats.peakReserved = m_stats.reserved;
    m_stats.smallShare = static_cast<float>(small.used) / static_cast<float>(m_stats.used + 1);
    m_stats.smallReserveShare = static_cast<float>(small.reserved) / static_cast<float>(m_stats.reserved + 1);
}

template <typename Params>
void* SegregateHeap<Params>::Allocate(size_t size)
{
    // A zero size is reported, then served as one byte from class 0.
    if (size == 0)
    {
        MX_ASSERT_FAIL("Allocation with 0 size");
        size = 1;
    }
    // Sizes up to kSmallLimit go to the cell heap, and larger ones to the chunk heap.
    void* p = size <= Params::kSmallLimit ? m_small.Allocate(size) : m_large.Allocate(size);
    if (p == nullptr)
        return nullptr;
    // The clock is read only when the count masked by kStampInterval is zero, not on every
    // allocation.
    if ((m_stats.allocations & kStampInterval) == 0)
        m_stats.lastAllocation = GetUptimeSeconds();
    ++m_stats.allocations;
    UpdateStats();
    return p;
}

template <typename Params>
void SegregateHeap<Params>::Free(void* p, size_t)
{
    // Freeing null does nothing and leaves the statistics unchanged.
    if (p == nullptr)
        return;
    // The cell heap is asked first. Only its NotInHeap answer sends the pointer on to the chunk
    // heap.
    const SmallFreeResult small = m_small.Free(p);
    if (small == SmallFreeResult::NotInHeap)
    {
        // A pointer neither part accepts is reported, and the statistics stay unchanged.
        if (!MX_VERIFY_MSG(m_large.Free(p), "Free of a pointer that is not a live block of this heap"))
            return;
    }
    else if (small != SmallFreeResult::Freed) [[unlikely]]
    {
        // A double free or a bad pointer inside the cell heap is reported and ignored.
        MX_ASSERT_MSG(small != SmallFreeResult::AlreadyFree, "Small block freed twice");
        MX_ASSERT_MSG(small != SmallFreeResult::NotABlock,
                      "Free of a pointer that is not a block of this heap");
        return;
    }
    if ((m_stats.frees & kStampInterval) == 0)
        m_stats.lastFree = GetUptimeSeconds();
    ++m_stats.frees;
    UpdateStats();
}

template <typename Params>
size_t SegregateHeap<Params>::GetBlockCapacity(const void* p) const
{
    // A cell reports its whole size even if it is free. An unknown pointer reports 0.
    uint32 cellSize = 0;
    uint64 capacity = 0;
    uint64 requested = 0;
    if (m_small.IsBlock(p, cellSize))
        return cellSize;
    if (m_large.IsBlock(p, capacity, requested))
        return capacity;
    MX_ASSERT_MSG(false, "Pointer is not a live block of this heap");
    return 0;
}

template <typename Params>
void* SegregateHeap<Params>::Reallocate(void* p, size_t newSize)
{
    // A null pointer makes this an allocation.
    if (p == nullptr)
        return Allocate(newSize);
    if (newSize == 0)
    {
        MX_ASSERT_FAIL("Allocation with 0 size");
        newSize = 1;
    }
    uint32 cellSize = 0;
    uint64 capacity = 0;
    uint64 requested = 0;
    uint64 preserved = 0;
    if (m_small.IsBlock(p, cellSize))
    {
        // A small block that still fits, growing or shrinking, keeps its pointer, and the
        // statistics do not change.
        if (newSize <= cellSize)
            return p;
        // Cells keep no requested size, so the whole cell is copied.
        preserved = cellSize;
    }
    else if (m_large.IsBlock(p, capacity, requested))
    {
        // A chunk that still fits is kept, and only its recorded requested size changes.
        if (newSize <= capacity)
        {
            m_large.Resize(p, newSize);
            UpdateStats();
            return p;
        }
        // Only the caller's bytes are copied out of a chunk.
        preserved = requested;
    }
    else
    {
        MX_ASSERT_MSG(false, "Reallocation of a pointer that is not a live block of this heap");
        return nullptr;
    }
    // The new block is allocated before the old one is freed, so on failure the old block stays
    // valid and null is returned.
    void* moved = Allocate(newSize);
    if (moved == nullptr)
        return nullptr;
    // Copies the smaller of the old contents and the new size.
    std::memcpy(moved, p, preserved < newSize ? preserved : newSize);
    Free(p);
    return moved;
}

template <typename Params>
void SegregateHeap<Params>::Visit(HeapVisitor& visitor)
{
    // The cell heap's blocks are reported before the chunk heap's.
    m_small.Visit(visitor);
    m_large.Visit(visitor);
}

template <typename Params>
void SegregateHeap<Params>::Trim()
{
    // Both parts give back what they can, then the statistics are recomputed.
    m_small.Trim();
    m_large.Trim();
    UpdateStats();
}

// The templates are defined only in this file, so every parameter set used elsewhere must be
// instantiated here.
#define MX_INSTANTIATE_SEGREGATE_HEAP(Params)                                                                \
    template class HighFreqHeap<Params>;                                                                     \
    template class LowFreqHeap<Params>;                                                                      \
    template class SegregateHeap<Params>;

MX_INSTANTIATE_SEGREGATE_HEAP(GlobalHeapParameters)
MX_INSTANTIATE_SEGREGATE_HEAP(DictHeapParameters)
MX_INSTANTIATE_SEGREGATE_HEAP(SharedStringsHeapParameters)
MX_INSTANTIATE_SEGREGATE_HEAP(StringsHeapParameters)
MX_INSTANTIATE_SEGREGATE_HEAP(FunctionHeapParameters)
} // namespace Morvex
