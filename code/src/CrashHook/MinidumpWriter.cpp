// The minidump writer: the platform's snapshot of the process, laid out by the portable layout.

#include "CrashHook/MinidumpWriter.h"

#include "ProcessSnapshot.h"

namespace Morvex::CrashHook
{
DumpResult WriteMinidump(int pid, const MxCrashRecord* record, const DumpOptions& options,
                         std::vector<uint8_t>& out)
{
    DumpResult result;
    out.clear();
    MinidumpSnapshot snapshot;
    if (!TakeProcessSnapshot(pid, record, options, snapshot, result))
        return result;
    result.threads = static_cast<uint32_t>(snapshot.threads.size());
    result.modules = static_cast<uint32_t>(snapshot.modules.size());
    out = LayOutMinidump(snapshot);
    result.ok = true;
    return result;
}
} // namespace Morvex::CrashHook
