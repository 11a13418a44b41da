#pragma once
// The socket layer under the network start-up and addresses, one implementation per platform.
// Addresses are IPv4 in network byte order. Any thread; nothing is kept between calls.

#include "Core/Types.h"

namespace Morvex
{
namespace NetPlatform
{
// Starts the system's socket layer (Windows: Windows Sockets 2.2, reference counted by the system;
// POSIX has none and always succeeds). 0, else the system's error number; every success is undone
// by one StopSocketLayer.
int32 StartSocketLayer();
void StopSocketLayer();
// 0 when a socket can be created, else the system's error number.
int32 ProbeSocket();
// The system's description of an error number, or null when it has none. Valid until the same
// thread's next call.
const char* ErrorText(int32 error);
// Tells the person at the desktop that networking could not start (application kind 0 only):
// Windows shows a modal error message box without owner; POSIX has no desktop message box and
// returns false, so the caller logs the text instead. Blocks until the box is closed.
bool ShowInitFailure(int32 error);
uint32 NetworkToHostOrder(uint32 value);
// A dotted IPv4 text; false for anything else (names included).
bool ParseIPv4(const char* text, uint32& address);
// Resolves a host name to its IPv4 addresses in the resolver's order, at most `capacity` of them.
// False with the resolver's error code in `error` when the name does not resolve.
bool ResolveIPv4(const char* host, uint32* addresses, uint32 capacity, uint32& count, int32& error);
// The dotted form of an address into `text` (at least 16 bytes).
void FormatIPv4(uint32 address, char* text, uint32 size);
} // namespace NetPlatform
} // namespace Morvex
