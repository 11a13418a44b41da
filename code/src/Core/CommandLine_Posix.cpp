// The process's command line on Linux.
//
// Engine call -> Linux call:
//   CommandLine::SetFromProcess -> none: the kernel hands main the argument vector (execve's argv),
//                                  already split, and it is taken as it is.

#include "Core/CommandLine.h"

namespace Morvex
{
void CommandLine::SetFromProcess(int argc, const char* const* argv)
{
    SetTokens(argc, argv);
}
} // namespace Morvex
