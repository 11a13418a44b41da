// The network service's system calls on Windows. libuv is the same library on both platforms; only
// what sits beside it differs.
//   StartSocketLayer / StopSocketLayer     -> WSAStartup(2.2) / WSACleanup
//   GetProcessErrorMode / SetProcessErrorMode -> GetErrorMode / SetErrorMode
//   StartLookupThread -> CreateThread (the handle closed at once: the thread runs detached), which
//                        runs getaddrinfo (IPv4 only) inside its own WSAStartup/WSACleanup and hands
//                        the result to the loop through uv_async_send
//   NewLookupState / ReleaseLookupState -> the C heap (malloc/free)
//   GetTcpAddress -> uv_tcp_getsockname / uv_tcp_getpeername into a SOCKADDR_STORAGE (AF_INET only)
// Sends to a closed peer fail with WSAECONNRESET: Windows has no SIGPIPE.

#include "AsyncServicePlatform.h"

#include "Core/NativeFile_Windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <uv.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace Morvex::async
{
namespace
{
// libuv's code for a getaddrinfo result (Windows Sockets' numbers), so that failures read as
// libuv's own lookups always did.
int UvLookupStatus(int error)
{
    switch (error)
    {
    case 0:
        return 0;
    case WSATRY_AGAIN:
        return UV_EAI_AGAIN;
    case WSAEINVAL:
        return UV_EAI_BADFLAGS;
    case WSAEAFNOSUPPORT:
        return UV_EAI_FAMILY;
    case WSA_NOT_ENOUGH_MEMORY:
        return UV_EAI_MEMORY;
    case WSAHOST_NOT_FOUND:
        return UV_EAI_NONAME;
    case WSANO_DATA:
        return UV_EAI_NODATA;
    case WSATYPE_NOT_FOUND:
        return UV_EAI_SERVICE;
    case WSAESOCKTNOSUPPORT:
        return UV_EAI_SOCKTYPE;
    default:
        return UV_EAI_FAIL;
    }
}

DWORD WINAPI LookupThread(void* arg)
{
    LookupState* state = static_cast<LookupState*>(arg);
    // The service's own start of the socket layer may end while this thread still waits for the
    // name server: the lookup holds one of its own.
    WSADATA data{};
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    const bool started = rc == 0;
    addrinfo* res = nullptr;
    if (started)
    {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        rc = ::getaddrinfo(state->host, nullptr, &hints, &res);
    }
    bool found = false;
    uint32 ip = 0;
    for (const addrinfo* ai = rc == 0 ? res : nullptr; ai != nullptr; ai = ai->ai_next)
    {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr && ai->ai_addrlen >= sizeof(sockaddr_in))
        {
            ip = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            found = true;
            break;
        }
    }
    if (res != nullptr)
        ::freeaddrinfo(res);
    if (started)
        WSACleanup();
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->status = UvLookupStatus(rc);
        state->found = found;
        state->ip = ip;
        if (state->wake != nullptr)
            uv_async_send(state->wake);
    }
    ReleaseLookupState(state);
    return 0;
}
} // namespace

int StartSocketLayer()
{
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void StopSocketLayer()
{
    WSACleanup();
}

uint32 GetProcessErrorMode()
{
    return static_cast<uint32>(GetErrorMode());
}

void SetProcessErrorMode(uint32 mode)
{
    SetErrorMode(static_cast<UINT>(mode));
}

LookupState* NewLookupState(const char* host)
{
    void* memory = std::malloc(sizeof(LookupState));
    if (memory == nullptr)
        return nullptr;
    LookupState* state = new (memory) LookupState();
    std::strncpy(state->host, host, sizeof(state->host) - 1);
    return state;
}

void ReleaseLookupState(LookupState* state)
{
    if (state == nullptr || state->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    state->~LookupState();
    std::free(state);
}

bool StartLookupThread(LookupState* state)
{
    // The thread is never joined: its handle is closed at once, and it ends on its own.
    ScopedKernelHandle thread(CreateThread(nullptr, 0, LookupThread, state, 0, nullptr));
    if (!thread)
    {
        ReleaseLookupState(state);
        return false;
    }
    return true;
}

bool GetTcpAddress(const uv_tcp_s* tcp, bool peer, uint32& ip, uint16& port)
{
    SOCKADDR_STORAGE storage{};
    int length = sizeof(storage);
    sockaddr* address = reinterpret_cast<sockaddr*>(&storage);
    const int result =
        peer ? uv_tcp_getpeername(tcp, address, &length) : uv_tcp_getsockname(tcp, address, &length);
    if (result != 0 || storage.ss_family != AF_INET)
        return false;
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&storage);
    ip = in->sin_addr.s_addr;
    port = ntohs(in->sin_port);
    return true;
}
} // namespace Morvex::async
