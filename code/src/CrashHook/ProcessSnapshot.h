#pragma once
// The platform's side of the minidump writer: reads a live process into a snapshot value that the
// portable layout writes out.

#include "CrashHook/MinidumpLayout.h"
#include "CrashHook/MinidumpWriter.h"

namespace Morvex::CrashHook
{
// Stops every thread of process `pid`, reads it into `snapshot` and lets the threads go before it
// returns, on every path. With `record`, the snapshot has the exception and that thread's registers
// are the record's. False (with the reason in `result.notes`) when the process cannot be read at
// all; what could not be read of a readable process is noted in `result.notes`.
bool TakeProcessSnapshot(int pid, const MxCrashRecord* record, const DumpOptions& options,
                         MinidumpSnapshot& snapshot, DumpResult& result);
} // namespace Morvex::CrashHook
