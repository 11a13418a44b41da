// The standard streams' repair at the start of main.

#include "Core/StandardStreams.h"

#include "StandardStreamsPlatform.h"

namespace Morvex
{
bool Platform_ReopenClosedStandardStreams()
{
    return StandardStreamsPlatform::ReopenClosedStreams();
}
} // namespace Morvex
