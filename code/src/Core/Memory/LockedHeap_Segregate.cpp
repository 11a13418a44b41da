// Locked heaps in normal builds: one segregated heap each, behind a spin lock (operations are short;
// a waiter yields after a few spins).

#include "Core/Memory/LockedHeap.h"
#include "LockedHeapBackend.h"

#include "Core/Memory/SegregateHeap.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace Morvex
{
namespace
{
// Test-and-test-and-set. The spins counter is carried across retries, so after 500 spins in total
// every further wait iteration yields. It is not recursive.
class SpinLock
{
public:
    void Lock()
    {
        for (uint32 spins = 0; m_locked.exchange(true, std::memory_order_acquire); ++spins)
        {
            while (m_locked.load(std::memory_order_relaxed))
            {
                if (++spins > 500)
                    std::this_thread::yield();
            }
        }
    }
    void Unlock() { m_locked.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_locked{false};
};

template <typename Params>
class SegregateLockedHeap final : public LockedHeap
{
public:
    explicit SegregateLockedHeap(const char* name) : LockedHeap(name), m_heap(name) {}

    // Statistics are copied inside the lock, so m_stats is always a snapshot taken after one whole
    // operation.
    void* Alloc(size_t size) override
    {
        m_lock.Lock();
        // A zero size is raised to 1 so that each call still gets a distinct block.
        void* p = m_heap.Allocate(size == 0 ? 1 : size);
        m_stats = m_heap.GetStats();
        m_lock.Unlock();
        return p;
    }
    void Free(void* p) override
    {
        if (p == nullptr)
            return;
        m_lock.Lock();
        m_heap.Free(p);
        m_stats = m_heap.GetStats();
        m_lock.Unlock();
    }
    void* Realloc(void* p, size_t size) override
    {
        m_lock.Lock();
        // A zero size is raised to 1 here too, so Realloc(p, 0) shrinks the block rather than
        // freeing it.
        void* q = m_heap.Reallocate(p, size == 0 ? 1 : size);
        m_stats = m_heap.GetStats();
        m_lock.Unlock();
        return q;
    }
    size_t GetSize(const void* p) override
    {
        m_lock.Lock();
        // Reports the block's capacity, which can be larger than the size asked for.
        const size_t size = m_heap.GetBlockCapacity(p);
        m_lock.Unlock();
        return size;
    }
    void Visit(HeapVisitor& visitor) override
    {
        m_lock.Lock();
        m_heap.Visit(visitor);
        m_lock.Unlock();
    }
    void Trim() override
    {
        m_lock.Lock();
        m_heap.Trim();
        m_stats = m_heap.GetStats();
        m_lock.Unlock();
    }

private:
    SpinLock m_lock;
    SegregateHeap<Params> m_heap;
};

template <typename Params>
LockedHeap& Make(const char* name)
{
    // Never destroyed: the blocks of these heaps may come back until the process ends.
    // Aligned by hand: not every C library has aligned_alloc, and nothing is ever given back.
    constexpr size_t kAlign = alignof(SegregateLockedHeap<Params>);
    // Allocates kAlign extra bytes and rounds up. For example, raw ending in 0x8 with kAlign 16
    // moves storage forward by 8. The raw pointer is not kept, and an allocation failure aborts
    // the process.
    void* raw = std::malloc(sizeof(SegregateLockedHeap<Params>) + kAlign);
    if (raw == nullptr)
        std::abort();
    void* storage =
        reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(raw) + kAlign - 1) & ~(uintptr_t(kAlign) - 1));
    return *new (storage) SegregateLockedHeap<Params>(name);
}
} // namespace

LockedHeap& CreateDefaultLockedHeap(LockedHeapKind kind, const char* name)
{
    switch (kind)
    {
    case LockedHeapKind::Dict:
        return Make<DictHeapParameters>(name);
    case LockedHeapKind::SharedStrings:
        return Make<SharedStringsHeapParameters>(name);
    case LockedHeapKind::Strings:
        return Make<StringsHeapParameters>(name);
    case LockedHeapKind::Function:
        return Make<FunctionHeapParameters>(name);
    case LockedHeapKind::General:
        break;
    }
    // LockedHeapKind::General, and any kind the switch does not list, falls back to the global
    // heap's parameters.
    return Make<GlobalHeapParameters>(name);
}
} // namespace Morvex
