// The minidump writer: the platform's snapshot of the process, laid out by the portable layout.

#include "CrashHook/MinidumpWriter.h"

#include "ProcessSnapshot.h"

#include <algorithm>

namespace Morvex::CrashHook
{
DumpResult WriteMinidump(int pid, const MxCrashRecord* record, const DumpOptions& options,
                         std::vector<uint8_t>& out)
{
    DumpResult result;
    out.clear();
    // Bounds past what the format can address would wrap its 32-bit offsets into a damaged file.
    DumpOptions bounded = options;
    bounded.maxMemoryBytes = std::min(bounded.maxMemoryBytes, kMaxDumpMemoryBytes);
    bounded.maxStackBytes = std::min(bounded.maxStackBytes, kMaxDumpMemoryBytes);
    MinidumpSnapshot snapshot;
    if (!TakeProcessSnapshot(pid, record, bounded, snapshot, result))
        return result;
    result.threads = static_cast<uint32_t>(snapshot.threads.size());
    result.modules = static_cast<uint32_t>(snapshot.modules.size());
    out = LayOutMinidump(snapshot);
    if (out.empty())
    {
        result.notes = "the dump would be larger than the format's 4 GiB";
        return result;
    }
    result.ok = true;
    return result;
}
} // namespace Morvex::CrashHook
