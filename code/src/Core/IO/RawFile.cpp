// Raw files: the parts that are the same on every platform (the pool every RawFile lives in, the
// reference count, the plain accessors), beside the platform's calls of RawFile_<Platform>.cpp.

#include "Core/IO/RawFile.h"

#include "ByteSpinLock.h"
#include "Core/Assert.h"
#include "Core/Memory/MemoryTag.h"
#include "Core/Memory/Pool.h"
#include "Core/NeverDestroyed.h"

#include <atomic>

namespace Morvex
{
namespace
{
// Raw files come from a pool, so opening a file does not go to the general heap once the pool has
// warmed up. The pool outlives every static object: a file may be released during static
// destruction, after the file system's shutdown has cleared it.
constinit std::atomic<uint8> GPoolLock{0};
constinit NeverDestroyed<Memory::Pool> GRawFilePool;
} // namespace

void* RawFile::AllocateStorage()
{
    ByteSpinLock lock(GPoolLock);
    Memory::Pool& pool = GRawFilePool.value;
    if (!pool.IsSetUp())
    {
        constexpr uint64 kAlignment = alignof(RawFile) > 8 ? alignof(RawFile) : 8;
        // A path here holds 4096 bytes, so one RawFile alone outgrows a 4 KiB page: a page holds
        // eight of them instead.
        constexpr uint64 kPageSize =
            8 * ((sizeof(RawFile) + kAlignment - 1) & ~(kAlignment - 1)) + sizeof(Memory::Pool::Page);
        pool.Setup(MX_HEAP_NAME("Core/RawFile"), sizeof(RawFile), kPageSize,
                   static_cast<int16>(MemoryTags::Register("Core/RawFiles").m_index), kAlignment);
    }
    return pool.Alloc();
}

uint32 RawFile::GetLiveCount()
{
    ByteSpinLock lock(GPoolLock);
    return static_cast<uint32>(GRawFilePool.value.GetNumElements());
}

void RawFile::operator delete(void*)
{
    MX_ASSERT(false);
}

void RawFile::Release()
{
    ByteSpinLock lock(GPoolLock);
    this->~RawFile();
    GRawFilePool.value.Free(this);
}

void RawFile::DropRef()
{
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        Release();
}

RawFile::NativeHandle RawFile::GetHandle() const
{
    return m_handle;
}

EFileOpenMode RawFile::GetMode() const
{
    return m_mode;
}

StrView RawFile::GetName() const
{
    return m_name.view();
}

// Frees the pool's pages, reporting any RawFile still alive; called by the file system's shutdown
// when no RawFile is alive any more.
void RawFile_ClearPool()
{
    ByteSpinLock lock(GPoolLock);
    GRawFilePool.value.Clear(true);
}
} // namespace Morvex
