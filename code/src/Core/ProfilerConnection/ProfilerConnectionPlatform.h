#pragma once
// Sockets and process facts of the profiler's connection (one implementation per platform). A
// socket is a descriptor (Windows: a SOCKET, whose value fits an int); -1 is none. Every socket is
// non-blocking and not passed on to programs this one starts (closed on exec; not inherited).

#include "Core/Types.h"

namespace Morvex
{
namespace ProfilerPlatform
{
// Connects to host:port (IPv4), waiting at most timeoutMs. Returns the socket, -1 when no
// connection was made, or kForeignListener when the port is on this machine's loopback and its
// listener belongs to a user other than this program's and root (Windows: LocalSystem), or its
// owner cannot be told (the connection is dropped).
constexpr int kForeignListener = -2;
int Connect(const char* host, uint16 port, uint32 timeoutMs);
// Listens at `address` (IPv4, dotted; "0.0.0.0" is every interface) and `port`; -1 on failure.
int Listen(const char* address, uint16 port);
// A waiting connection of a listening socket, or -1 when none waits. `peer` (capacity at least 16)
// receives the peer's IPv4 address, dotted.
int Accept(int listenSocket, char* peer, uint32 capacity);
// `text` is an IPv4 address in dotted form.
bool IsIPv4Address(const char* text);
// Sends every byte, waiting for room at most timeoutMs at a time. False when the connection is
// closed, failed or stalled.
bool SendAll(int socket, const void* data, uint32 size, uint32 timeoutMs);
// Receives what is there: > 0 bytes read, 0 nothing waiting, -1 closed or failed.
int Receive(int socket, void* buffer, uint32 size);
// Waits until the socket is readable or timeoutMs passes (socket -1: just sleeps).
void WaitReadable(int socket, uint32 timeoutMs);
void Close(int& socket);

enum class EViewerAnnouncement
{
    kNone,      // no viewer announces itself
    kAnnounced, // the named object exists, made by this process's user or root (Windows: or the
                // system, or the owner our token gives new objects)
    kForeign,   // it exists but another user made it (or its owner cannot be read): `owner` says who
};
// Whether the named object a running viewer creates exists, and whose it is; it is only looked at,
// never waited on. Linux: the POSIX named semaphore "/MorvexProfilerStarted", `owner` its uid.
// Windows: the event "Local\MorvexProfilerStarted" of this session, opened and closed at once,
// `owner` the relative id (last part) of its owner's SID, 0 when unknown.
EViewerAnnouncement ViewerAnnouncement(uint32& owner);
// The object's name as the log names it.
const char* ViewerAnnouncementName();
// Load address of the executable, its path ("/" separators) and the computer's name.
uint64 GetExecutableBase();
void GetExecutablePath(char* out, uint32 capacity);
void GetComputerName(char* out, uint32 capacity);
void GetCpuBrand(char* out, uint32 capacity);
// Family, model, stepping and type bytes of the processor's signature.
void GetCpuInfo(uint8 out[4]);
uint32 GetProcessId();
// Monotonic clock in nanoseconds; sleeps.
uint64 MonotonicNs();
void SleepMs(uint32 ms);

// The module containing `address` (path and load base) and the nearest symbol, without reading
// memory at the address; false when no module holds it.
bool DescribeAddress(uint64 address, const char*& modulePath, uint64& moduleBase, const char*& symbol);
// The folder exists ("" or a bare drive prefix counts as the current folder).
bool FolderExists(const char* path);
} // namespace ProfilerPlatform
} // namespace Morvex
