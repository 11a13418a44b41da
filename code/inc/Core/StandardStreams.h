#pragma once
// The process's standard input, output and error streams.

namespace Morvex
{
// Puts the null device on each of the standard streams (descriptors 0, 1 and 2) that is closed, and
// leaves open ones alone. A launcher or a daemon may start a program with them closed; the next
// descriptor the program opens would then take the stream's number, and a write meant for the
// stream would land in a socket, an event loop or a report file. Every program calls it first in
// main, before anything opens a descriptor; calling it again does nothing. Needs no other part of
// the engine. Returns false when a closed stream could not be given the null device (the program
// then runs on as it would have); thread-safe only before other threads exist.
bool Platform_ReopenClosedStandardStreams();
} // namespace Morvex
