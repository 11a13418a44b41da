#pragma once
// What the network service needs of the system, implemented once per platform
// (AsyncService_<Platform>.cpp): the socket layer and error mode around the loop, the name lookup
// and the addresses of a connected socket.
//
// The system's name lookup for the network service, run on a thread of its own. The system's lookup
// can neither be stopped nor given a time-out, and libuv's own workers are joined when the process
// ends: a lookup that the name server never answers would hold the end of the process for as long
// as the resolver's retries last. The lookup's thread is detached instead, and the loop may let go
// of a lookup at any time; the thread then finishes alone.

#include "Core/Types.h"

#include <atomic>
#include <mutex>

struct uv_async_s;
struct uv_tcp_s;

namespace Morvex::async
{
// Holds the system's socket layer for the service's lifetime (Windows: Windows Sockets 2.2, counted
// by the system; POSIX has none). Every StartSocketLayer is undone by one StopSocketLayer; a failed
// start is logged by the caller and leaves libuv to start the layer itself. Main thread.
int StartSocketLayer();
void StopSocketLayer();
// The process-wide error mode, which libuv's first loop changes on Windows (it turns off the
// system's error boxes); the service puts it back once the loop is made. POSIX: 0 and nothing.
uint32 GetProcessErrorMode();
void SetProcessErrorMode(uint32 mode);

// One lookup, shared by the loop and the lookup's thread. It comes from the C heap, never the
// engine's: the thread may still hold it while the process ends and the engine's heaps are gone.
struct LookupState
{
    std::mutex lock;
    // The loop's wake-up for this lookup, sent once the result is in; null once the loop no longer
    // waits for it. Set and cleared under `lock`.
    uv_async_s* wake = nullptr;
    int status = 0; // libuv's code for the result (0: the name resolved)
    bool found = false;
    uint32 ip = 0; // network byte order
    char host[257] = {};
    std::atomic<uint32> refs{2}; // the loop's and the thread's
};

// A state for `host` (cut to 256 bytes), held twice; null when the C heap has no room.
LookupState* NewLookupState(const char* host);
// Drops one hold; the last frees the state. Any thread.
void ReleaseLookupState(LookupState* state);
// Runs the IPv4 lookup of state->host on a new detached thread, which stores the result, wakes the
// loop if it still waits and drops its hold. False when no thread could be made: the thread's hold
// is then dropped here and the caller still has its own.
bool StartLookupThread(LookupState* state);

// The IPv4 address of a connected TCP handle's own end (`peer` false) or of its peer (`peer` true):
// `ip` in network byte order, `port` in host order. False, with `ip` and `port` untouched, when the
// system gives no address or not an IPv4 one. Only on the loop's thread, like every use of `tcp`.
bool GetTcpAddress(const uv_tcp_s* tcp, bool peer, uint32& ip, uint16& port);
} // namespace Morvex::async
