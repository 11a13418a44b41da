#pragma once
// Seam between the standard streams' repair (StandardStreams.cpp) and the operating system.
// Implemented once per platform (StandardStreams_Posix.cpp, StandardStreams_Windows.cpp); used only by
// StandardStreams.cpp.

namespace Morvex
{
namespace StandardStreamsPlatform
{
// Gives each closed standard stream (input, output, error) the null device, inheritable like any
// standard stream, and leaves open ones alone (Windows: the process's standard handles and the C
// runtime's descriptors 0-2 alike, the null device being "NUL"); opens nothing when all three are open, and
// keeps no handle of its own afterwards. Returns false when a closed stream could not be given the null
// device. Needs no other part of the engine (it runs first in main, before anything opens a file);
// only while no other thread exists.
bool ReopenClosedStreams();
} // namespace StandardStreamsPlatform
} // namespace Morvex
