// The socket layer on Windows: Windows Sockets 2.2.
//   StartSocketLayer  -> WSAStartup(2.2) (the system counts starts; each is undone by one stop)
//   StopSocketLayer   -> WSACleanup
//   ProbeSocket       -> socket(AF_INET, SOCK_STREAM, 0) + closesocket; WSAGetLastError on failure
//   ErrorText         -> FormatMessageW (system table, inserts ignored, default language), UTF-8
//   ShowInitFailure   -> MessageBoxW (no owner, error icon)
//   ParseIPv4         -> inet_pton(AF_INET)
//   ResolveIPv4       -> getaddrinfo (no hints) / freeaddrinfo, inside its own WSAStartup/WSACleanup
//   FormatIPv4        -> inet_ntop(AF_INET)
//   NetworkToHostOrder -> ntohl
// A socket whose peer has gone reports WSAECONNRESET on the next send; there is no SIGPIPE to ignore.

#include "NetworkPlatform.h"

#include "Core/NativeFile_Windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace Morvex
{
namespace
{
const wchar_t kFallbackText[] = L"Socket allocation failed. Check your TCP/IP stack and permissions.";
const wchar_t kCaption[] = L"Network init failed, check your TCP/IP stack and permissions";

// The system's text for an error number, without the line break it ends with; empty when it has none.
std::wstring SystemText(int32 error)
{
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (length != 0 && buffer != nullptr)
        text.assign(buffer, length);
    if (buffer != nullptr)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    return text;
}
} // namespace

int32 NetPlatform::StartSocketLayer()
{
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void NetPlatform::StopSocketLayer()
{
    WSACleanup();
}

int32 NetPlatform::ProbeSocket()
{
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, 0);
    if (probe == INVALID_SOCKET)
    {
        const int error = WSAGetLastError();
        return error != 0 ? error : -1;
    }
    ::closesocket(probe);
    return 0;
}

const char* NetPlatform::ErrorText(int32 error)
{
    thread_local std::string text;
    const std::wstring wide = SystemText(error);
    if (wide.empty())
        return nullptr;
    text = WideToUtf8(wide.c_str(), static_cast<int>(wide.size()));
    return text.c_str();
}

bool NetPlatform::ShowInitFailure(int32 error)
{
    const std::wstring text = SystemText(error);
    MessageBoxW(nullptr, text.empty() ? kFallbackText : text.c_str(), kCaption, MB_OK | MB_ICONERROR);
    return true;
}

uint32 NetPlatform::NetworkToHostOrder(uint32 value)
{
    return ntohl(value);
}

bool NetPlatform::ParseIPv4(const char* text, uint32& address)
{
    in_addr parsed{};
    if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1)
        return false;
    address = parsed.s_addr;
    return true;
}

bool NetPlatform::ResolveIPv4(const char* host, uint32* addresses, uint32 capacity, uint32& count,
                              int32& error)
{
    count = 0;
    // The resolver needs Windows Sockets started, and an address may be resolved before the
    // network start-up or after its end: this call holds a start of its own.
    WSADATA data{};
    error = WSAStartup(MAKEWORD(2, 2), &data);
    if (error != 0)
        return false;
    addrinfo* list = nullptr;
    error = getaddrinfo(host, nullptr, nullptr, &list);
    if (error == 0)
    {
        for (addrinfo* ai = list; ai && count < capacity; ai = ai->ai_next)
        {
            if (ai->ai_family == AF_INET && ai->ai_addr != nullptr && ai->ai_addrlen >= sizeof(sockaddr_in))
                addresses[count++] = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
        }
        freeaddrinfo(list);
    }
    WSACleanup();
    return error == 0;
}

void NetPlatform::FormatIPv4(uint32 address, char* text, uint32 size)
{
    in_addr addr{};
    addr.s_addr = address;
    if (size == 0 || inet_ntop(AF_INET, &addr, text, size) == nullptr)
    {
        if (size != 0)
            text[0] = 0;
    }
}
} // namespace Morvex
