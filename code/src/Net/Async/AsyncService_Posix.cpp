// The network service's system calls on POSIX systems. The socket layer and the error mode: nothing
// to start or keep (Windows Sockets and the process error mode have no counterpart). Name lookups:
// getaddrinfo (IPv4 only) on a detached pthread, the result handed to the loop through uv_async_send; the
// state lives in the C heap (malloc/free). A socket's addresses: uv_tcp_getsockname / uv_tcp_getpeername into
// a sockaddr_storage, read as sockaddr_in (AF_INET only).

#include "AsyncServicePlatform.h"

#include <uv.h>

#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <pthread.h>
#include <sys/socket.h>

namespace Morvex::async
{
namespace
{
// libuv's code for a getaddrinfo result, so that failures read as libuv's lookups always did.
int UvLookupStatus(int eai)
{
    switch (eai)
    {
    case 0:
        return 0;
    case EAI_AGAIN:
        return UV_EAI_AGAIN;
    case EAI_BADFLAGS:
        return UV_EAI_BADFLAGS;
    case EAI_FAMILY:
        return UV_EAI_FAMILY;
    case EAI_MEMORY:
        return UV_EAI_MEMORY;
    case EAI_NONAME:
        return UV_EAI_NONAME;
    case EAI_SERVICE:
        return UV_EAI_SERVICE;
    case EAI_SOCKTYPE:
        return UV_EAI_SOCKTYPE;
    default:
        return UV_EAI_FAIL;
    }
}

void* LookupThread(void* arg)
{
    LookupState* state = static_cast<LookupState*>(arg);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(state->host, nullptr, &hints, &res);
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
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->status = UvLookupStatus(rc);
        state->found = found;
        state->ip = ip;
        if (state->wake != nullptr)
            uv_async_send(state->wake);
    }
    ReleaseLookupState(state);
    return nullptr;
}
} // namespace

int StartSocketLayer()
{
    return 0;
}

void StopSocketLayer()
{
}

uint32 GetProcessErrorMode()
{
    return 0;
}

void SetProcessErrorMode(uint32)
{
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
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
    {
        ReleaseLookupState(state);
        return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, LookupThread, state) == 0;
    pthread_attr_destroy(&attr);
    if (!started)
        ReleaseLookupState(state);
    return started;
}

bool GetTcpAddress(const uv_tcp_s* tcp, bool peer, uint32& ip, uint16& port)
{
    sockaddr_storage storage{};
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
