// The attachments' paths on Windows.
//
// Engine call -> Windows call: none (the path's form alone).

#include "CrashExtras.h"

namespace Morvex::CrashHook
{
bool IsAbsoluteAttachmentPath(const std::string& path)
{
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    const bool drive = path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') &&
                       path[1] == ':' && separator(path[2]);
    const bool share = path.size() >= 3 && separator(path[0]) && separator(path[1]);
    return drive || share;
}
} // namespace Morvex::CrashHook
