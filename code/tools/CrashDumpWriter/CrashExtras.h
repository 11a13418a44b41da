#pragma once
// What a crashed game set for its report besides the crash itself (annotations and attachments), as
// its crash hook hands it to the dump writer after the crash record, and what the writer makes of
// it for the reporter. Plain data in, plain data out: no system calls, any thread.

#include "CrashHook/CrashRecord.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Morvex::CrashHook
{
// The largest block a hook may send after its MxCrashExtrasHeader: every annotation and every
// attachment at its longest.
constexpr size_t kMaxExtrasBytes =
    MX_CRASH_HOOK_MAX_ANNOTATIONS * (8 + MX_CRASH_HOOK_MAX_KEY_BYTES + MX_CRASH_HOOK_MAX_VALUE_BYTES) +
    MX_CRASH_HOOK_MAX_ATTACHMENTS * (4 + MX_CRASH_HOOK_MAX_PATH_BYTES);

struct Extras
{
    // (key, value) in the order the game set them.
    std::vector<std::pair<std::string, std::string>> annotations;
    // Absolute paths.
    std::vector<std::string> attachments;
};

// Whether an attachment's path names its file from the root: "/..." on Linux; "X:/...", "X:\\..." or a
// share's "//..." on Windows. The hook makes every path absolute; anything else came from elsewhere.
bool IsAbsoluteAttachmentPath(const std::string& path);

// Reads `block` (the header.bytes bytes after `header`) into `out`. The block comes from a process
// that just crashed: every count and length is checked against the hook's limits, and a block that
// breaks one (or holds a NUL, an empty key, a relative path, bytes left over) is refused whole:
// false, `out` unchanged.
bool ParseExtras(const MxCrashExtrasHeader& header, const std::vector<uint8_t>& block, Extras& out);

// A key or value as it goes into an item of --additional: ';' becomes ',', '=' becomes ':', control
// characters become spaces (they would split the item or break the report's lines).
std::string AdditionalSafe(const std::string& text);

// Adds `extras` to the reporter's switches: the annotations as "key=value" items after those of the
// first --additional (a --additional of their own when there is none), the attachments as --wc.
void AddExtrasToSwitches(const Extras& extras, std::vector<std::string>& switches);
} // namespace Morvex::CrashHook
