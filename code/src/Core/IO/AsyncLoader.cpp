// The asynchronous file loader: the request records, the FileIO and Decompress threads, the
// finalize queue and the loader's buffers.

#include "Core/IO/AsyncLoader.h"

#include "ByteSpinLock.h"
#include "Core/Assert.h"
#include "Core/CmdSystem.h"
#include "Core/IO/Compression.h"
#include "Core/IO/FileAsyncIO.h"
#include "Core/IO/FileMemory.h"
#include "Core/IO/FileSystem.h"
#include "Core/IO/PakFile.h"
#include "Core/IO/RawFile.h"
#include "Core/Log.h"
#include "Core/Memory/MemoryTag.h"
#include "Core/Memory/Pool.h"
#include "Core/NeverDestroyed.h"
#include "Core/Profiler/Profiler.h"
#include "Core/Threading/Threading.h"
#include "Core/Threading/ThreadingEvent.h"
#include "FileAsyncIOCommands.h"
#include "SpinningMutex.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace Morvex
{
// The read requests' setting and commands are declared with the loader, which the file system's
// start-up always links in: declared beside FileAsyncRead, they would be left out of programs that
// never call it.
CVar Client_DebugDisableAsyncReads(CVarType::Int, "Client.DebugDisableAsyncReads", 8, "0",
                                   "Debug: all FileAsyncRead() calls will stall/read/callback immediately", 0,
                                   1);
// Registers the console command of that name, bound to FileReadingPerformanceBlocking.
MX_CONSOLE_COMMAND("Test.FileReadingPerformanceBlocking",
                   "Reads every .dds and .tfd file below a folder, one by one",
                   FileReadingPerformanceBlocking);
MX_CONSOLE_COMMAND("Test.FileReadingPerformanceAsync",
                   "Reads every .dds and .tfd file below a folder through the asynchronous loader",
                   FileReadingPerformanceAsync);

// The loader's way into the control's fields.
struct AsyncLoaderAccess
{
    // Placement-constructs a control in the storage that AllocRecords took from the control pool;
    // AddRequest calls it right after AllocRecords.
    static FileAsyncControl* NewControl(void* storage);
    // Fills a fresh control from the entry's original request and makes both the entry's filename
    // and the control's request copy point into the control's own normalized name, so neither
    // keeps the caller's string.
    static void InitControl(FileAsyncControl& control, AsyncLoaderEntry& entry)
    {
        const FileAsyncReadRequest& read = entry.originalRequest;
        // This first reference belongs to the entry: Recycle drops it, so the control outlives the
        // entry only through references handed out by AddRequest or taken with AddRef.
        control.m_refCount.store(1, std::memory_order_relaxed);
        control.m_status.store(EFileAsyncStatus::kQueued);
        control.m_entry = &entry;
        control.m_priority.store(static_cast<uint16>(read.priority), std::memory_order_relaxed);
        // A name longer than a path is not cut into another file's name: it stays empty and fails
        // to open.
        control.m_name = FilePath::Normalized(entry.filename);
        // The request is copied first and its filename re-pointed after, since the copy brings in
        // the caller's pointer; swapping the two lines would leave the control pointing at the
        // caller's string.
        control.m_request = read;
        control.m_request.filename = control.m_name.c_str();
        entry.filename = control.m_name.view();
    }
    static void RunProcessingThreadCallback(FileAsyncControl& control);
    static void RunMainThreadStage(FileAsyncControl& control);
    static void Finish(FileAsyncControl& control);
    static void ReadStep(AsyncLoaderEntry& entry);
    static void ProcessDecompressRequest(AsyncLoaderEntry& entry, DecompressParams* params);
    static void Recycle(AsyncLoaderEntry* entry);
    static void CancelEntry(AsyncLoaderEntry* entry);
    // Reads the control's current priority, not the request's, so a later SetPriority changes
    // which entry the FileIO thread picks and how PushByPriority places it.
    static EFileAsyncPriority PriorityOf(const AsyncLoaderEntry& entry)
    {
        return static_cast<EFileAsyncPriority>(entry.control->m_priority.load(std::memory_order_relaxed));
    }
    static uint32 KeyOf(const AsyncLoaderEntry& entry)
    {
        // Priority fills the upper 16 bits and subpriority the lower; AddRequest verifies
        // subpriority < 0xFFFF, so it never spills into the priority part. For example Normal (2)
        // with subpriority 7 gives 131079, and High (3) with subpriority 0 gives 196608, which the
        // FileIO thread takes first.
        return uint32(entry.control->m_priority.load(std::memory_order_relaxed)) * 65536u +
               entry.control->m_request.subpriority;
    }
};

namespace
{
// 256 MiB ceiling on FileMemory use when ReadStep takes a temporary read buffer; 320 MiB applies
// to temporary decompression destinations.
constexpr uint64 kReadBufferBudget = 0x10000000;
constexpr uint64 kDecompressionBudget = 0x14000000;
// Once a waiting allocation sees usage plus its size drop below this 256 MiB mark, MemoryWaitEnds
// lets it proceed.
constexpr uint64 kMemoryWaitThreshold = 0x10000000;
// 512 KiB decompression scratch and 128 KiB worker stacks.
constexpr uint32 kScratchSize = 0x80000;
constexpr uint32 kWorkerStackSize = 0x20000;
constexpr uint32 kOpenFileCacheSize = 16;
// Counted in OpenFileCache::Open calls, not in time: an entry unused for more than 100 opens is
// closed by CollectGarbage.
constexpr uint32 kOpenFileIdleLimit = 100;
constexpr double kSluggishCallbackMs = 50.0;
constexpr uint32 kPriorityCount = static_cast<uint32>(EFileAsyncPriority::Count);

// Init sets kPaused, Resume and Pause switch between kRunning and kPaused, CancelAllRequests sets
// kQuit, and Shutdown puts kRunning back for the next Init.
enum class EState : uint32
{
    kRunning = 0,
    kPaused = 2,
    kQuit = 3,
};

// What a zero-byte loader buffer points at: never allocated, never freed.
alignas(16) uint8 GEmptyBuffer[16];

// Milliseconds since the given steady_clock point, as a double.
double ElapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The FileIO thread's open files, kept across requests (that thread alone uses it).
class OpenFileCache
{
public:
    // A new reference to the file of that name, opened through the file system on a miss; null
    // when it cannot be opened.
    RawFileRef Open(StrView name)
    {
        // Searches from the back, where the last hit was moved; a hit is swapped to the back and
        // gets a new shared reference, without going to the file system.
        MX_PROFILE_ZONE("OpenFileCache::Open");
        ++m_tick;
        {
            MX_PROFILE_ZONE("Search");
            for (uint32 i = m_count; i-- > 0;)
            {
                if (m_entries[i].name.view() == name)
                {
                    m_entries[i].lastUse = m_tick;
                    std::swap(m_entries[i], m_entries[m_count - 1]);
                    return RawFileRef::Share(m_entries[m_count - 1].file.Get());
                }
            }
        }
        File file;
        if (name.empty() || !FileSystem::Open(file, name, EFileOpenMode::kRead))
            return {};
        RawFile* raw = file.GetRawFile();
        // On a miss with a full cache, slot 0 is overwritten, which resets the reference it held
        // before.
        uint32 slot = 0;
        if (m_count < kOpenFileCacheSize)
            slot = m_count++;
        // A full cache gives up its first file for the new one.
        m_entries[slot].file = RawFileRef::Share(raw);
        // The cache's own reference to the raw file is taken before the File wrapper is closed.
        file.Close();
        // The name asked for, not the file's stored name: a name found through a search directory is
        // longer, and only the requested form is compared.
        m_entries[slot].name.Assign(name);
        // m_tick was bumped on entry, so the new file counts as used by this call.
        m_entries[slot].lastUse = m_tick;
        return RawFileRef::Share(raw);
    }

    // Compacts the array in place, keeping survivors in their order; the FileIO thread runs it
    // under the I/O queue lock each time it takes a request.
    void CollectGarbage()
    {
        MX_PROFILE_ZONE("OpenFileCache::CollectGarbage");
        uint32 kept = 0;
        for (uint32 i = 0; i < m_count; ++i)
        {
            // Unsigned difference of ticks: an entry last used at tick 10 is dropped once m_tick
            // reaches 111.
            if (m_tick - m_entries[i].lastUse > kOpenFileIdleLimit)
            {
                m_entries[i].file.Reset();
                continue;
            }
            if (kept != i)
                std::swap(m_entries[kept], m_entries[i]);
            ++kept;
        }
        m_count = kept;
    }

    // Called before the FileIO thread blocks and when it exits, so no file stays open while the
    // thread sleeps.
    void CloseAll()
    {
        for (uint32 i = 0; i < m_count; ++i)
            m_entries[i].file.Reset();
        m_count = 0;
    }

private:
    struct Entry
    {
        RawFileRef file;
        FilePath name;
        uint32 lastUse = 0;
    };
    Entry m_entries[kOpenFileCacheSize];
    uint32 m_count = 0;
    uint32 m_tick = 0;
};

struct Loader
{
    bool initialized = false;
    ThreadHandle fileIOThread = nullptr;
    ThreadHandle decompressThread = nullptr;
    Threading::Event* ioEvent = nullptr;
    Threading::Event* decompressEvent = nullptr;
    // Byte locks taken through ByteSpinLock: one guards each of the three queues below.
    std::atomic<uint8> ioQueueLock{0};
    std::atomic<uint8> decompressQueueLock{0};
    std::atomic<uint8> finalizeQueueLock{0};
    // Per priority, the requests added by AddRequest and not yet passed through Finish;
    // SetPriority moves a request's count between slots.
    std::atomic<uint32> numActiveRequests[kPriorityCount] = {};
    std::vector<AsyncLoaderEntry*> ioQueue;
    std::vector<AsyncLoaderEntry*> decompressQueue;
    std::vector<AsyncLoaderEntry*> finalizeQueue;
    std::atomic<EState> state{EState::kRunning};
    // High-water mark of the I/O queue length, updated under the queue lock in AddRequest.
    std::atomic<uint32> maxIOQueueLength{0};
    // Total time AllocTempMemory spent sleeping for memory, summed with a compare-exchange loop.
    std::atomic<double> memoryWaitMs{0.0};
    // Number of FileMemory buffers from AllocTempMemory not yet given to FreeTempMemory; the
    // zero-byte buffer is not counted.
    std::atomic<uint32> tempBuffersInFlight{0};
    OpenFileCache openFiles;
};
Loader GLoader;

// The records of requests: entries and controls come from two pools under one lock, so that a
// request costs no heap allocation beyond its file buffer. Both outlive every static object: a
// caller may drop its control after the loader's shutdown, even during static destruction.
constexpr uint64 kRecordPageSize = 0x40000;
constexpr uint64 kRecordAlignment = 8;
static_assert(alignof(AsyncLoaderEntry) <= kRecordAlignment && alignof(FileAsyncControl) <= kRecordAlignment);
constinit NeverDestroyed<SpinningMutex> GRecordPoolsLock(500u);
constinit NeverDestroyed<Memory::Pool> GEntryPool;
constinit NeverDestroyed<Memory::Pool> GControlPool;

// Called with GRecordPoolsLock held.
void SetUpRecordPools()
{
    // The pools are set up lazily on first allocation; GEntryPool being set up implies
    // GControlPool is too, since both are set up together here.
    if (GEntryPool.value.IsSetUp())
        return;
    const int16 tag = static_cast<int16>(MemoryTags::Register("Core/AsyncIO").m_index);
    GEntryPool.value.Setup(MX_HEAP_NAME("Core/AsyncLoaderEntry"), sizeof(AsyncLoaderEntry), kRecordPageSize,
                           tag, kRecordAlignment);
    GControlPool.value.Setup(MX_HEAP_NAME("Core/FileAsyncControl"), sizeof(FileAsyncControl), kRecordPageSize,
                             tag, kRecordAlignment);
}

// A new entry and the storage of its control, taken together.
AsyncLoaderEntry* AllocRecords(void*& controlStorage)
{
    std::lock_guard lock(GRecordPoolsLock.value);
    SetUpRecordPools();
    // Both records are taken under one lock; the entry is constructed here, while the control's
    // storage stays raw until NewControl.
    controlStorage = GControlPool.value.Alloc();
    return new (GEntryPool.value.Alloc()) AsyncLoaderEntry();
}

void FreeEntry(AsyncLoaderEntry* entry)
{
    // Destroyed outside the lock; only the return to the pool needs it.
    entry->~AsyncLoaderEntry();
    std::lock_guard lock(GRecordPoolsLock.value);
    GEntryPool.value.Free(entry);
}

void FreeControlStorage(void* storage)
{
    std::lock_guard lock(GRecordPoolsLock.value);
    GControlPool.value.Free(storage);
}

// Gives the pools' pages back once no record is alive; records still held keep them.
void ClearRecordPools()
{
    std::lock_guard lock(GRecordPoolsLock.value);
    if (!GEntryPool.value.IsSetUp())
        return;
    // Any live entry or control keeps both pools' pages: the error is logged and the pages stay.
    const uint64 entries = GEntryPool.value.GetNumElements();
    const uint64 controls = GControlPool.value.GetNumElements();
    if (entries != 0 || controls != 0)
    {
        MX_LOG_ERROR("AsyncLoader::Shutdown: %u request records and %u controls were never released",
                     static_cast<uint32>(entries), static_cast<uint32>(controls));
        return;
    }
    GEntryPool.value.Clear(true);
    GControlPool.value.Clear(true);
}

// Counts one more active request at that priority; the assertion catches a count reaching 0xFFFF.
void AddActive(EFileAsyncPriority priority)
{
    const uint32 before = GLoader.numActiveRequests[static_cast<uint32>(priority)].fetch_add(1);
    MX_ASSERT_MSG(before + 1 < 0xFFFFu, "numActiveRequests < 0xffffui16");
}

void RemoveActive(EFileAsyncPriority priority)
{
    // The assertion catches a decrement from zero, which would mean a request finished twice or
    // was never counted.
    const uint32 before = GLoader.numActiveRequests[static_cast<uint32>(priority)].fetch_sub(1);
    MX_ASSERT_MSG(before != 0, "numActiveRequests < 0xffffui16");
}

// Worker threads must start with no memory tag scope open: the current scope has to be the unknown
// tag.
void AssertNoMemoryTagScope()
{
    MemoryTagSystem* tags = GMemoryTagSystem.load(std::memory_order_acquire);
    if (tags)
        MX_ASSERT(tags->GetScope().m_handle.m_index == tags->m_unknownTag.m_index);
}

// Front for urgent requests (the latest urgent one first), back for every other.
void PushByPriority(std::vector<AsyncLoaderEntry*>& queue, std::atomic<uint8>& lock, AsyncLoaderEntry* entry)
{
    ByteSpinLock guard(lock);
    // An urgent entry pushed later lands ahead of earlier urgent ones; all others keep arrival
    // order.
    if (AsyncLoaderAccess::PriorityOf(*entry) == EFileAsyncPriority::kUrgent)
        queue.insert(queue.begin(), entry);
    else
        queue.push_back(entry);
}

// Takes the oldest entry from the front, or null when the queue is empty.
AsyncLoaderEntry* PopFront(std::vector<AsyncLoaderEntry*>& queue, std::atomic<uint8>& lock)
{
    ByteSpinLock guard(lock);
    if (queue.empty())
        return nullptr;
    AsyncLoaderEntry* entry = queue.front();
    queue.erase(queue.begin());
    return entry;
}

void WaitFileIORequest()
{
    // Cached files are closed before the thread blocks on the I/O event.
    GLoader.openFiles.CloseAll();
    MX_PROFILE_ZONE("Wait request");
    Threading::Event::Wait(GLoader.ioEvent, Threading::kInfinite);
}

bool IOQueueIsEmpty()
{
    ByteSpinLock guard(GLoader.ioQueueLock);
    return GLoader.ioQueue.empty();
}

// The FileIO thread: picks the queued request with the highest priority key, reads it, then hands
// it to the decompression queue or straight to the finalize queue.
void FileIOThread(void*)
{
    AssertNoMemoryTagScope();
    // The state is checked each pass: kQuit ends the loop after the current request, and kPaused
    // makes the thread block until Pause, Resume, AddRequest or CancelAllRequests sets the event.
    while (GLoader.state.load(std::memory_order_acquire) != EState::kQuit)
    {
        if (GLoader.state.load(std::memory_order_acquire) == EState::kPaused)
        {
            MX_PROFILE_ZONE("Paused");
            WaitFileIORequest();
            continue;
        }
        AsyncLoaderEntry* entry = nullptr;
        size_t queued = 0;
        {
            ByteSpinLock guard(GLoader.ioQueueLock);
            queued = GLoader.ioQueue.size();
            if (queued != 0)
            {
                GLoader.openFiles.CollectGarbage();
                // Linear search for the largest key; the strict comparison keeps the
                // earliest-queued entry among equal keys.
                auto best = GLoader.ioQueue.begin();
                for (auto it = best + 1; it != GLoader.ioQueue.end(); ++it)
                {
                    if (AsyncLoaderAccess::KeyOf(**it) > AsyncLoaderAccess::KeyOf(**best))
                        best = it;
                }
                entry = *best;
                GLoader.ioQueue.erase(best);
            }
        }
        if (entry)
        {
            {
                MX_PROFILE_ZONE("Request");
                AsyncLoaderAccess::ReadStep(*entry);
            }
            // A compressed request waits for the decompression thread; its compressed bytes stay
            // in the temporary read buffer until then.
            if (entry->compression.compressed)
            {
                PushByPriority(GLoader.decompressQueue, GLoader.decompressQueueLock, entry);
                Threading::Event::Set(GLoader.decompressEvent);
            }
            else
            {
                // With null params only the uncompressed path can run: it sets the final size and
                // kOk, after which the processing-thread stage runs here on the FileIO thread.
                AsyncLoaderAccess::ProcessDecompressRequest(*entry, nullptr);
                AsyncLoaderAccess::RunProcessingThreadCallback(*entry->control);
                PushByPriority(GLoader.finalizeQueue, GLoader.finalizeQueueLock, entry);
            }
        }
        // Requests added during the read keep the thread going with its files still open: it only
        // closes them and sleeps once the queue has really run dry.
        if (queued < 2 && IOQueueIsEmpty())
            WaitFileIORequest();
    }
    GLoader.openFiles.CloseAll();
}

// The decompression thread: takes entries in queue order, decompresses them with its own context
// and scratch, runs the processing-thread stage and queues them for finalizing.
void DecompressionThread(void*)
{
    // No engine task scheduler exists for this thread to join.
    void* scratch = FileMemory::Alloc(kScratchSize);
    DecompressParams params;
    params.context = CreateDecompressionContext();
    // A null context is asserted but tolerated: null params are passed on, and
    // ProcessDecompressRequest then marks compressed requests kFailedToRead.
    MX_ASSERT(params.context);
    params.scratchpad = scratch;
    params.scratchpadSize = kScratchSize;
    AssertNoMemoryTagScope();
    while (GLoader.state.load(std::memory_order_acquire) != EState::kQuit)
    {
        if (GLoader.state.load(std::memory_order_acquire) == EState::kPaused)
        {
            MX_PROFILE_ZONE("Paused");
            Threading::Event::Wait(GLoader.decompressEvent, Threading::kInfinite);
            continue;
        }
        AsyncLoaderEntry* entry = PopFront(GLoader.decompressQueue, GLoader.decompressQueueLock);
        if (!entry)
        {
            // An empty queue puts the thread to sleep until the FileIO thread, Pause, Resume or
            // CancelAllRequests sets the event.
            Threading::Event::Wait(GLoader.decompressEvent, Threading::kInfinite);
            continue;
        }
        AsyncLoaderAccess::ProcessDecompressRequest(*entry, params.context ? &params : nullptr);
        AsyncLoaderAccess::RunProcessingThreadCallback(*entry->control);
        PushByPriority(GLoader.finalizeQueue, GLoader.finalizeQueueLock, entry);
    }
    if (params.context)
        ReleaseDecompressionContext(params.context);
    FileMemory::Free(scratch);
}
} // namespace

// The name for a priority value, or "?" for a value at or past Count.
const char* GetFileAsyncPriorityName(EFileAsyncPriority priority)
{
    static const char* const kNames[kPriorityCount] = {"Low", "kBelowNormal", "Normal", "High", "Urgent"};
    if (!MX_VERIFY(priority < EFileAsyncPriority::Count))
        return "?";
    return kNames[static_cast<uint32>(priority)];
}

// ---------------------------------------------------------------------------------------------
// Requests and their stages.

FileAsyncControl* AsyncLoaderAccess::NewControl(void* storage)
{
    return new (storage) FileAsyncControl();
}

// Marks the request finished at most once, under the control's lock that SetPriority also takes,
// so the active count is removed from the same priority slot it was last moved to.
void AsyncLoaderAccess::Finish(FileAsyncControl& control)
{
    ByteSpinLock guard(control.m_lock);
    if (control.m_finished.load(std::memory_order_relaxed))
        return;
    RemoveActive(static_cast<EFileAsyncPriority>(control.m_priority.load(std::memory_order_relaxed)));
    // The release store pairs with the acquire load in IsDone, so a waiter that sees the request
    // done also sees the writes made before it.
    control.m_finished.store(1, std::memory_order_release);
}

void AsyncLoaderAccess::RunProcessingThreadCallback(FileAsyncControl& control)
{
    // A cancel is turned into kCancelled and its temporary buffers are freed before the callback,
    // so the callback sees the cancelled status and no pointer into loader memory.
    if (control.m_cancelRequested.load(std::memory_order_acquire))
    {
        control.m_status.store(EFileAsyncStatus::kCancelled);
        control.ReleaseTempBuffers();
    }
    // The exchange lets this stage run once even when CancelEntry calls it again for an entry
    // whose thread already ran it.
    if (control.m_processingStageDone.exchange(1))
        return;
    const FileAsyncReadRequest& request = control.m_request;
    if (!HasFlag(request.flags, EFileAsyncFlags::kSkipProcessingThreadCallback) && request.callbacks)
    {
        MX_PROFILE_ZONE("OnAsyncIOCompleted_ProcessingThread");
        // The extra reference keeps the control alive if the callback drops the caller's reference
        // during the call.
        control.AddRef();
        const auto start = std::chrono::steady_clock::now();
        request.callbacks->OnAsyncIOCompleted_ProcessingThread(request, control.m_status.load());
        const double ms = ElapsedMs(start);
        if (ms > kSluggishCallbackMs)
            MX_LOG_WARNING("Sluggish OnAsyncIOCompleted_ProcessingThread() detected: %.1f ms", ms);
        control.DropRef();
    }
    // With this flag the request finishes here, and RunMainThreadStage skips its callback.
    if (HasFlag(request.flags, EFileAsyncFlags::kFinishOnProcessingThread))
        Finish(control);
}

// Runs on the main thread, from MainThread_Finalize or CancelEntry; the main-thread callback runs
// at most once and Finish is always reached.
void AsyncLoaderAccess::RunMainThreadStage(FileAsyncControl& control)
{
    if (control.m_cancelRequested.load(std::memory_order_acquire))
    {
        control.m_status.store(EFileAsyncStatus::kCancelled);
        control.ReleaseTempBuffers();
    }
    if (control.m_mainStageDone.exchange(1))
        return;
    const FileAsyncReadRequest& request = control.m_request;
    if (!HasFlag(request.flags, EFileAsyncFlags::kFinishOnProcessingThread) && request.callbacks)
    {
        control.AddRef();
        request.callbacks->OnAsyncIOCompleted_MainThread(request, control.m_status.load());
        control.DropRef();
    }
    Finish(control);
}

// Opens the file if the entry has none, builds the read request through the file, picks a buffer
// and reads; a cancel seen on entry leaves everything for Recycle to release.
void AsyncLoaderAccess::ReadStep(AsyncLoaderEntry& entry)
{
    FileAsyncControl& control = *entry.control;
    if (control.m_cancelRequested.load(std::memory_order_acquire))
        return;
    control.m_status.store(EFileAsyncStatus::kReading);
    // An entry from AddRequest with only a filename is opened here through the FileIO thread's
    // cache.
    if (!entry.file)
    {
        const RawFileRef opened = GLoader.openFiles.Open(entry.filename);
        if (!opened)
        {
            control.m_status.store(EFileAsyncStatus::kFailedToOpenFile);
            return;
        }
        FileAsyncReadRequest& request = control.m_request;
        // Size 0 means "to the end of the file": a 1000-byte file read from offset 200 gets size
        // 800; an offset past the end leaves the size at 0.
        if (request.size == 0)
        {
            const uint64 fileSize = opened->GetSize();
            if (fileSize >= request.offset)
            {
                // A request holds at most 4 GiB - 1 bytes: the rest of a larger file is refused, not
                // wrapped into a small size.
                if (fileSize - request.offset > 0xFFFFFFFFull)
                {
                    MX_LOG_ERROR("AsyncLoader: '%s' from %llu is too large for one request",
                                 control.m_name.c_str(), static_cast<unsigned long long>(request.offset));
                    control.m_status.store(EFileAsyncStatus::kFailedToRead);
                    return;
                }
                request.size = static_cast<uint32>(fileSize - request.offset);
            }
        }
        AsyncLoaderEntry made;
        // The opened file fills a temporary entry; the fields are copied over and the entry takes
        // its own references to the file and, when set, the archive.
        opened->CreateReadRequest(made, request);
        entry.file = made.file;
        entry.file->AddRef();
        entry.originalRequest = made.originalRequest;
        entry.readRequest = made.readRequest;
        entry.pakFile = made.pakFile;
        if (entry.pakFile)
            entry.pakFile->AddRef();
        entry.compression = made.compression;
    }

    // readRequest.size is the number of bytes stored in the file, which for a compressed request
    // is the compressed size.
    const uint32 working = entry.readRequest.size;
    if (working != 0)
    {
        void* buffer = nullptr;
        // Compressed bytes always go to a temporary buffer; the caller's destination is chosen
        // later, at decompression.
        if (entry.compression.compressed)
        {
            buffer = AsyncLoader::AllocTempMemory(working, kReadBufferBudget);
            control.m_tempReadBuffer = buffer;
        }
        else
        {
            // An uncompressed read goes straight to its destination: the caller's data, else the
            // callbacks' Allocate, else a temporary buffer.
            buffer = control.m_request.data;
            if (!buffer)
                buffer = AllocateForRequest(control.m_request, working);
            if (!buffer)
            {
                buffer = AsyncLoader::AllocTempMemory(working, kReadBufferBudget);
                control.m_tempReadBuffer = buffer;
            }
            control.m_request.data = buffer;
        }
        if (!buffer)
        {
            // Zero is stored so later stages see no bytes read.
            entry.readRequest.size = 0;
            control.m_status.store(EFileAsyncStatus::kFailedToRead);
        }
        else
            entry.readRequest.size = entry.file->SeekReadBytes(buffer, entry.readRequest.offset, working);
    }
    // The entry's file reference ends with the read; the cache keeps the file open for later
    // requests.
    entry.file->DropRef();
    entry.file = nullptr;
}

void AsyncLoaderAccess::ProcessDecompressRequest(AsyncLoaderEntry& entry, DecompressParams* params)
{
    FileAsyncControl& control = *entry.control;
    // Only a request still in kReading goes on: a failed open, a failed read or a cancel keeps the
    // status set earlier.
    if (control.m_cancelRequested.load(std::memory_order_acquire) ||
        control.m_status.load() != EFileAsyncStatus::kReading)
        return;
    if (!entry.compression.compressed)
    {
        // For an uncompressed request the bytes actually read become the request's final size.
        control.m_request.size = entry.readRequest.size;
        control.m_status.store(EFileAsyncStatus::kOk);
        return;
    }
    MX_PROFILE_ZONE("Request");
    MX_ASSERT(entry.readRequest.data == nullptr);
    MX_ASSERT(entry.pakFile);
    bool failed = !entry.pakFile || !params;
    uint32 produced = 0;
    if (!failed)
    {
        // m_request.size is the uncompressed size expected at the destination, while
        // readRequest.size is what was read from the archive.
        const uint32 size = control.m_request.size;
        void* destination = control.m_request.data;
        if (!destination)
            destination = AllocateForRequest(control.m_request, size);
        if (!destination)
        {
            destination = AsyncLoader::AllocTempMemory(size, kDecompressionBudget);
            control.m_tempDecompressionBuffer = destination;
        }
        control.m_request.data = destination;
        if (!destination)
            failed = true;
        else
        {
            params->asyncLoaderEntry = &entry;
            params->source = control.m_tempReadBuffer;
            params->sourceSize = entry.readRequest.size;
            params->destination = destination;
            params->destinationSize = size;
            // The archive decompresses from the temporary read buffer into the destination and
            // returns the number of bytes produced; failure is reported through params->failed.
            produced = entry.pakFile->Decompress(*params);
            failed = params->failed;
        }
    }
    // Set before any early exit from the archive step, so a failed request ends with size 0.
    control.m_request.size = produced;
    if (entry.pakFile)
    {
        entry.pakFile->DropRef();
        entry.pakFile = nullptr;
    }
    // The compressed bytes are freed whether decompression succeeded or not; the destination
    // buffer stays for the callbacks.
    AsyncLoader::FreeTempMemory(control.m_tempReadBuffer);
    control.m_tempReadBuffer = nullptr;
    control.m_status.store(failed ? EFileAsyncStatus::kFailedToRead : EFileAsyncStatus::kOk);
}

// Releases the entry on the main thread: references the read never released, the temporary
// buffers, and the entry's reference on the control, then returns the entry to its pool.
void AsyncLoaderAccess::Recycle(AsyncLoaderEntry* entry)
{
    MX_ASSERT(Threading::IsMainThread());
    if (entry->pakFile)
        entry->pakFile->DropRef();
    if (entry->file)
        entry->file->DropRef();
    FileAsyncControl* control = entry->control;
    control->m_entry = nullptr;
    // Freed after both callbacks have run, so data pointing into loader temporary memory is nulled
    // and freed at this point.
    control->ReleaseTempBuffers();
    control->DropRef();
    FreeEntry(entry);
}

// Used when the threads are stopped: both stages are forced through on the calling thread, with
// kCancelled set between them so the main-thread callback sees it even if the processing callback
// already ran with another status.
void AsyncLoaderAccess::CancelEntry(AsyncLoaderEntry* entry)
{
    FileAsyncControl& control = *entry->control;
    control.m_cancelRequested.store(1, std::memory_order_release);
    RunProcessingThreadCallback(control);
    control.m_status.store(EFileAsyncStatus::kCancelled);
    RunMainThreadStage(control);
    Recycle(entry);
}

// ---------------------------------------------------------------------------------------------
// The control.

void FileAsyncControl::DropRef()
{
    // The last reference, whether the entry's or a caller's, destroys the control.
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        Release();
}

void FileAsyncControl::Release()
{
    // By now Recycle has released the temporary buffers; the call below still frees any left.
    MX_ASSERT(m_tempReadBuffer == nullptr);
    MX_ASSERT(m_tempDecompressionBuffer == nullptr);
    ReleaseTempBuffers();
    this->~FileAsyncControl();
    FreeControlStorage(this);
}

bool FileAsyncControl::IsDone() const
{
    return m_finished.load(std::memory_order_acquire) != 0;
}

StrView FileAsyncControl::GetName() const
{
    return m_name.view();
}

EFileAsyncStatus FileAsyncControl::GetStatus() const
{
    return m_status.load();
}

// Ignores out-of-range values, finished requests and no-op changes; the active count moves from
// the old priority slot to the new one under the same lock as Finish.
void FileAsyncControl::SetPriority(EFileAsyncPriority priority)
{
    if (!MX_VERIFY(priority < EFileAsyncPriority::Count))
        return;
    ByteSpinLock guard(m_lock);
    const auto old = static_cast<EFileAsyncPriority>(m_priority.load(std::memory_order_relaxed));
    if (m_finished.load(std::memory_order_relaxed) || old == priority)
        return;
    RemoveActive(old);
    AddActive(priority);
    m_priority.store(static_cast<uint16>(priority), std::memory_order_relaxed);
}

// Only sets the flag: each stage that runs afterwards checks it, turning the request to kCancelled
// and freeing its temporary buffers.
void FileAsyncControl::Cancel()
{
    m_cancelRequested.store(1, std::memory_order_release);
}

void FileAsyncControl::Wait()
{
    // The extra reference keeps the control alive while waiting, even if other holders drop
    // theirs.
    AddRef();
    const bool onProcessingThread = HasFlag(m_request.flags, EFileAsyncFlags::kFinishOnProcessingThread);
    while (!IsDone())
    {
        // Without kFinishOnProcessingThread the request only finishes in MainThread_Finalize, so
        // the waiter drives it itself with a 5-second budget; that call asserts the main thread.
        if (!onProcessingThread)
            AsyncLoader::MainThread_Finalize(5.0);
        // A paused or stopped loader ends the wait even if the request is not done.
        if (IsDone() || !AsyncLoader::IsRunning())
            break;
        std::this_thread::yield();
    }
    DropRef();
}

void FileAsyncControl::ReleaseTempBuffers()
{
    // data is cleared first when it points at either temporary buffer, so the holder never keeps a
    // pointer to freed memory.
    if (m_request.data && (m_request.data == m_tempReadBuffer || m_request.data == m_tempDecompressionBuffer))
        m_request.data = nullptr;
    AsyncLoader::FreeTempMemory(m_tempReadBuffer);
    AsyncLoader::FreeTempMemory(m_tempDecompressionBuffer);
    m_tempReadBuffer = nullptr;
    m_tempDecompressionBuffer = nullptr;
}

// A plain file reads itself: no archive, no decompression.
void RawFile::CreateReadRequest(AsyncLoaderEntry& out, const FileAsyncReadRequest& readRequest)
{
    // The entry is reset so no archive, compression or control from a previous use is left; only
    // this file's name and the request are set.
    out = AsyncLoaderEntry();
    out.file = this;
    out.filename = GetName();
    out.originalRequest = readRequest;
    out.readRequest = readRequest;
}

// ---------------------------------------------------------------------------------------------
// The loader.

void AsyncLoader::Init()
{
    // Runs once on the main thread; a second call returns at once.
    MX_ASSERT(Threading::IsMainThread());
    MX_MEMORY_TAG_SCOPE("Core/AsyncIO");
    if (GLoader.initialized)
        return;
    GLoader.initialized = true;
    // The loader starts paused: both threads start, then block until Resume.
    GLoader.state.store(EState::kPaused, std::memory_order_release);
    GLoader.ioEvent = Threading::Event::Create(false, "AsyncLoader/IORequestEvent");
    GLoader.decompressEvent = Threading::Event::Create(false, "AsyncLoader/decompressRequestEvent");
    GLoader.ioQueue.reserve(64);
    GLoader.decompressQueue.reserve(64);
    GLoader.finalizeQueue.reserve(64);
    GLoader.fileIOThread =
        Threading::StartThread(kWorkerStackSize, ThreadPriority::Normal, &FileIOThread, &GLoader, "FileIO");
    GLoader.decompressThread = Threading::StartThread(kWorkerStackSize, ThreadPriority::Normal,
                                                      &DecompressionThread, &GLoader, "Decompress");
    // The statistics group "Async Loader" has no statistics manager to go to in this program.
}

void AsyncLoader::Shutdown()
{
    MX_ASSERT(Threading::IsMainThread());
    if (!GLoader.initialized)
        return;
    // Stops and joins both threads and cancels every queued request before the events they wait on
    // are destroyed.
    CancelAllRequests();
    Threading::Event::Destroy(GLoader.ioEvent);
    Threading::Event::Destroy(GLoader.decompressEvent);
    GLoader.ioEvent = nullptr;
    GLoader.decompressEvent = nullptr;
    // Pages are freed only if no entry or control is still alive; otherwise an error is logged and
    // they stay.
    ClearRecordPools();
    ClearPhonyControlPool();
    // Cleared back to not initialized and kRunning so that a later Init can start again.
    GLoader.initialized = false;
    GLoader.state.store(EState::kRunning, std::memory_order_release);
}

bool AsyncLoader::IsInitialized()
{
    return GLoader.initialized;
}

void AsyncLoader::Resume()
{
    // After CancelAllRequests set kQuit, neither Resume nor Pause can change the state.
    if (!MX_VERIFY(GLoader.initialized) || GLoader.state.load() == EState::kQuit)
        return;
    GLoader.state.store(EState::kRunning, std::memory_order_release);
    // Both events are set so sleeping threads wake and see the new state.
    Threading::Event::Set(GLoader.ioEvent);
    Threading::Event::Set(GLoader.decompressEvent);
}

void AsyncLoader::Pause()
{
    if (!MX_VERIFY(GLoader.initialized) || GLoader.state.load() == EState::kQuit)
        return;
    GLoader.state.store(EState::kPaused, std::memory_order_release);
    Threading::Event::Set(GLoader.ioEvent);
    Threading::Event::Set(GLoader.decompressEvent);
}

bool AsyncLoader::IsRunning()
{
    return GLoader.initialized && GLoader.state.load(std::memory_order_acquire) == EState::kRunning;
}

// Checks the request, takes an entry and a control, and queues the entry for the FileIO thread;
// *outControl, when asked for, is null on every failure and otherwise holds a reference the caller
// must drop.
void AsyncLoader::AddRequest(const AsyncLoaderEntry& request, FileAsyncControl** outControl)
{
    MX_MEMORY_TAG_SCOPE("Core/AsyncIO");
    if (outControl)
        *outControl = nullptr;
    const FileAsyncReadRequest& read = request.originalRequest;
    // Every check comes before the priority is used as an index.
    if (!MX_VERIFY(GLoader.initialized) || !MX_VERIFY(GLoader.state.load() != EState::kQuit) ||
        !MX_VERIFY_MSG(read.subpriority < 0xFFFFu, "request.readRequest.subpriority < 0xffffui16") ||
        !MX_VERIFY_MSG(!HasFlag(read.flags, EFileAsyncFlags::kSync),
                       "(request.readRequest.flags & EFileAsyncFlags::kSync) == 0") ||
        !MX_VERIFY_MSG(read.priority < EFileAsyncPriority::Count, "priority < EFileAsyncPriority::Count"))
        return;
    if (request.file)
    {
        // A request with a file already open must name a nonzero size and an offset within that
        // file; the size-0 "to the end" form is only for requests by filename.
        if (!MX_VERIFY_MSG(request.readRequest.size != 0, "request.readRequest.size != 0") ||
            !MX_VERIFY_MSG(request.file->GetSize() >= request.readRequest.offset,
                           "request.file->GetSize() >= request.readRequest.offset"))
            return;
    }
    else if (!MX_VERIFY_MSG(!request.filename.empty(), "entry.file || !entry.filename.empty()"))
        return;

    void* controlStorage = nullptr;
    AsyncLoaderEntry* entry = AllocRecords(controlStorage);
    FileAsyncControl* control = AsyncLoaderAccess::NewControl(controlStorage);
    *entry = request;
    entry->control = control;
    // The entry takes its own references, released by ReadStep, ProcessDecompressRequest or
    // Recycle.
    if (entry->file)
        entry->file->AddRef();
    if (entry->pakFile)
        entry->pakFile->AddRef();
    AsyncLoaderAccess::InitControl(*control, *entry);
    if (outControl)
    {
        // A second reference for the caller, on top of the entry's, so the control survives its
        // entry's recycling.
        control->AddRef();
        *outControl = control;
    }
    {
        ByteSpinLock guard(GLoader.ioQueueLock);
        GLoader.ioQueue.push_back(entry);
        // Counted under the queue lock in the same step as the push.
        AddActive(read.priority);
        const uint32 length = static_cast<uint32>(GLoader.ioQueue.size());
        if (length > GLoader.maxIOQueueLength.load(std::memory_order_relaxed))
            GLoader.maxIOQueueLength.store(length, std::memory_order_relaxed);
    }
    // While paused the event is not set; Resume sets it later.
    if (GLoader.state.load(std::memory_order_acquire) != EState::kPaused)
        Threading::Event::Set(GLoader.ioEvent);
}

// Finalizes queued requests on the main thread within a budget given in seconds; returns true once
// the queue is empty, false when the budget ran out first.
bool AsyncLoader::MainThread_Finalize(double budgetSeconds)
{
    MX_PROFILE_ZONE("Morvex::AsyncLoader::MainThread_Finalize");
    if (!GLoader.initialized)
        return true;
    MX_ASSERT(Threading::IsMainThread());
    {
        ByteSpinLock guard(GLoader.finalizeQueueLock);
        if (GLoader.finalizeQueue.empty())
            return true;
    }
    const double budgetMs = budgetSeconds * 1000.0;
    const auto start = std::chrono::steady_clock::now();
    // A budget of zero or less returns false before any request is finalized.
    if (ElapsedMs(start) >= budgetMs)
        return false;
    uint32 done = 0;
    while (true)
    {
        AsyncLoaderEntry* entry = PopFront(GLoader.finalizeQueue, GLoader.finalizeQueueLock);
        if (!entry)
            return true;
        AsyncLoaderAccess::RunMainThreadStage(*entry->control);
        AsyncLoaderAccess::Recycle(entry);
        ++done;
        const double elapsed = ElapsedMs(start);
        // Stops before the next entry when the average time per entry would carry past the budget:
        // with 5 ms, after 2 entries in 3 ms the estimate is 4.5 ms and it goes on, after 3 in 4
        // ms it is 5.33 ms and it stops.
        if (elapsed + elapsed / done >= budgetMs)
            return false;
    }
}

void AsyncLoader::CancelAllRequests()
{
    MX_PROFILE_ZONE("Morvex::AsyncLoader::CancelAllRequests");
    MX_ASSERT(Threading::IsMainThread());
    if (!GLoader.initialized)
        return;
    // kQuit makes both threads leave their loops, and AllocTempMemory stops waiting for memory.
    GLoader.state.store(EState::kQuit, std::memory_order_release);
    Threading::Event::Set(GLoader.ioEvent);
    Threading::Event::Set(GLoader.decompressEvent);
    if (GLoader.fileIOThread)
        Threading::WaitForThreads(&GLoader.fileIOThread, 1, Threading::kInfinite);
    if (GLoader.decompressThread)
        Threading::WaitForThreads(&GLoader.decompressThread, 1, Threading::kInfinite);
    GLoader.fileIOThread = nullptr;
    GLoader.decompressThread = nullptr;

    // After both joins no thread touches the queues, and each thread's last iteration ended by
    // pushing its entry into one of them, so these three hold every live entry.
    std::vector<AsyncLoaderEntry*>* queues[] = {&GLoader.ioQueue, &GLoader.decompressQueue,
                                                &GLoader.finalizeQueue};
    for (std::vector<AsyncLoaderEntry*>* queue : queues)
    {
        for (AsyncLoaderEntry* entry : *queue)
            AsyncLoaderAccess::CancelEntry(entry);
        queue->clear();
    }
    bool active = false;
    for (uint32 i = 0; i < kPriorityCount; ++i)
        active = active || GLoader.numActiveRequests[i].load() != 0;
    // Every CancelEntry passes through Finish, so all counts should be back at zero.
    MX_ASSERT_MSG(!active, "HasActiveRequests(EFileAsyncPriority::kLow) == false");
}

// The budget is not used; the fixed threshold decides. With 200 MiB used, a 100 MiB request keeps
// waiting, since 300 MiB is past 256 MiB and the request alone is below it.
bool AsyncLoader::MemoryWaitEnds(uint64 used, uint64 size, uint64 budget, uint32 otherBuffersInFlight)
{
    (void)budget;
    if (used + size < kMemoryWaitThreshold)
        return true;
    // A request that large could never fit below the threshold: it goes once it is alone.
    return size >= kMemoryWaitThreshold && otherBuffersInFlight == 0;
}

// Returns a FileMemory buffer of that size, the static empty buffer for size 0, or null when the
// size alone reaches the budget.
void* AsyncLoader::AllocTempMemory(uint64 size, uint64 budget)
{
    MX_PROFILE_ZONE("Morvex::AsyncLoader::AllocTempMemory");
    if (size == 0)
        return GEmptyBuffer;
    if (size >= budget)
    {
        MX_ASSERT_MSG(size < budget, "Temp allocator us unable to allocate such a huge amount of memory.");
        return nullptr;
    }
    // When the allocation would reach the budget, sleeps in 10 ms steps until MemoryWaitEnds
    // allows it or the loader quits, then allocates anyway.
    if (FileMemory::GetUsedBytes() + size >= budget)
    {
        MX_PROFILE_ZONE("Memory starved");
        const auto start = std::chrono::steady_clock::now();
        while (GLoader.state.load(std::memory_order_acquire) != EState::kQuit)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (MemoryWaitEnds(FileMemory::GetUsedBytes(), size, budget, GLoader.tempBuffersInFlight.load()))
                break;
        }
        const double waited = ElapsedMs(start);
        double total = GLoader.memoryWaitMs.load(std::memory_order_relaxed);
        // Adds the wait to the total with compare-exchange, since the two threads can add at once.
        while (!GLoader.memoryWaitMs.compare_exchange_weak(total, total + waited, std::memory_order_relaxed))
        {
        }
    }
    void* buffer = FileMemory::Alloc(static_cast<size_t>(size));
    GLoader.tempBuffersInFlight.fetch_add(1);
    return buffer;
}

void AsyncLoader::FreeTempMemory(void* buffer)
{
    // Null and the empty buffer are accepted and ignored, so callers can free unconditionally.
    if (!buffer || buffer == GEmptyBuffer)
        return;
    FileMemory::Free(buffer);
    GLoader.tempBuffersInFlight.fetch_sub(1);
}

// Out-of-range priorities report no active requests instead of indexing past the array.
bool AsyncLoader::HasActiveRequests(EFileAsyncPriority priority)
{
    if (priority >= EFileAsyncPriority::Count)
        return false;
    return GLoader.numActiveRequests[static_cast<uint32>(priority)].load() != 0;
}

uint32 AsyncLoader::GetMaxIOQueueLength()
{
    return GLoader.maxIOQueueLength.load(std::memory_order_relaxed);
}

double AsyncLoader::GetMemoryWaitMilliseconds()
{
    return GLoader.memoryWaitMs.load(std::memory_order_relaxed);
}
// Asks the request's callbacks for a destination, under the request's memory tag; a null result,
// including a request with no callbacks, makes the caller fall back to temporary memory.
void* AllocateForRequest(const FileAsyncReadRequest& request, uint32 size)
{
    if (!request.callbacks)
        return nullptr;
    // -1 asks for no scope; tag 0 opens none.
    MemoryTagScope scope(request.memoryTag >= 0 ? MemoryTag{static_cast<uint16>(request.memoryTag)}
                                                : MemoryTag{});
    return request.callbacks->Allocate(request, size);
}
} // namespace Morvex
