// The attachments' paths on Linux.
//
// Engine call -> OS call: none (the path's form alone).

#include "CrashExtras.h"

namespace Morvex::CrashHook
{
bool IsAbsoluteAttachmentPath(const std::string& path)
{
    return !path.empty() && path[0] == '/';
}
} // namespace Morvex::CrashHook
