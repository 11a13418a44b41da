// The profiler connection's sockets and process facts on Windows.
//   (every socket call)  -> one WSAStartup(2.2) held for the process's life, WSACleanup at its end
//   Connect     -> getaddrinfo (AF_INET) + socket + ioctlsocket(FIONBIO) + connect + select (writable
//                  or failed) + getsockopt(SO_ERROR); on loopback, the listener's owner:
//                  GetExtendedTcpTable (TCP_TABLE_OWNER_PID_CONNECTIONS) -> OpenProcess +
//                  OpenProcessToken + GetTokenInformation(TokenUser), compared with ours and
//                  LocalSystem's (EqualSid); then setsockopt(TCP_NODELAY). A row without an owner
//                  (process id 0: Wine names none) cannot be told, so it is not trusted.
//   Listen      -> socket + ioctlsocket(FIONBIO) + setsockopt(SO_EXCLUSIVEADDRUSE) + bind + listen
//   Accept      -> accept + ioctlsocket(FIONBIO) + inet_ntop
//   SendAll     -> send in a loop; WSAEWOULDBLOCK waits in select (writable)
//   Receive     -> recv (WSAEWOULDBLOCK: nothing waiting)
//   WaitReadable -> select (readable), or Sleep without a socket
//   Close       -> closesocket
//   ViewerAnnouncement -> OpenEventW(READ_CONTROL, "Local\\MorvexProfilerStarted") + GetSecurityInfo
//                  (owner) compared (EqualSid) with our token's user and default owner and with
//                  LocalSystem; the handle is closed at once
//   GetExecutableBase / GetExecutablePath -> GetModuleHandleW(null) / GetModuleFileNameW
//   GetComputerName -> GetComputerNameExW(ComputerNameDnsFullyQualified)
//   GetCpuBrand / GetCpuInfo -> cpuid
//   GetProcessId -> GetCurrentProcessId; MonotonicNs -> QueryPerformanceCounter; SleepMs -> Sleep
//   DescribeAddress -> GetModuleHandleExW(FROM_ADDRESS) + GetModuleFileNameW (no symbol names:
//                      symbolisation is the stack-trace module's)
//   FolderExists -> GetFileAttributesW (FILE_ATTRIBUTE_DIRECTORY)
// Sockets are kernel handles, and a handle's value fits in 32 bits on every Windows (for the sake of
// 32-bit processes), so the seam's int carries a SOCKET. A socket handle is not inherited by a
// program this one starts: WSA_FLAG_NO_HANDLE_INHERIT.

#include "ProfilerConnectionPlatform.h"

#include "Core/NativeFile_Windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <aclapi.h>
#include <iphlpapi.h>

#include <climits>
#include <cpuid.h>
#include <cstring>
#include <string>
#include <vector>

// windows.h names the ANSI or wide variant through a macro; the seam's function has the plain name.
#undef GetComputerName

namespace Morvex
{
namespace
{
struct SocketTraits
{
    using Handle = SOCKET;
    static constexpr Handle Invalid() { return INVALID_SOCKET; }
    static void Close(SOCKET socket) { ::closesocket(socket); }
};
using ScopedSocket = ScopedHandle<SocketTraits>;

// The profiler starts before the network and may outlive it: it holds a start of Windows Sockets
// of its own, from its first socket to the end of the process.
bool SocketsStarted()
{
    struct Start
    {
        bool ok = false;
        Start()
        {
            WSADATA data{};
            ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }
        ~Start()
        {
            if (ok)
                WSACleanup();
        }
    };
    static Start start;
    return start.ok;
}

SOCKET ToSocket(int socket)
{
    return socket < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<uintptr_t>(socket));
}

// A new non-blocking, non-inherited IPv4 stream socket (INVALID_SOCKET on failure).
ScopedSocket NewSocket()
{
    if (!SocketsStarted())
        return ScopedSocket();
    ScopedSocket owned(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    u_long nonBlocking = 1;
    if (owned && ioctlsocket(owned.Get(), FIONBIO, &nonBlocking) != 0)
        owned.Reset();
    return owned;
}

// The seam's int for an owned socket; a value that would not fit (never seen) is refused.
int ToInt(ScopedSocket& owned)
{
    if (!owned || owned.Get() > static_cast<SOCKET>(INT_MAX))
        return -1;
    return static_cast<int>(owned.Release());
}

void CopyCut(char* out, uint32 capacity, const char* text)
{
    if (capacity == 0)
        return;
    uint32 i = 0;
    for (; text != nullptr && i + 1 < capacity && text[i] != '\0'; ++i)
        out[i] = text[i];
    out[i] = '\0';
}

// 1 ready, 0 time out, -1 failed. `write` waits for room (or a failed connect), else for data.
int WaitOne(SOCKET socket, bool write, uint32 timeoutMs)
{
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(socket, &ready);
    FD_SET(socket, &failed);
    timeval limit{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
    const int result = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &limit);
    if (result <= 0)
        return result < 0 ? -1 : 0;
    return FD_ISSET(socket, &ready) ? 1 : -1;
}

// The user of a process's token; empty when it cannot be read.
std::vector<BYTE> ProcessUser(HANDLE process)
{
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw))
        return {};
    ScopedKernelHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (size == 0 || !GetTokenInformation(token.Get(), TokenUser, user.data(), size, &size))
        return {};
    return user;
}

// The listener behind a loopback connection belongs to this program's user or to the system (the
// counterpart of root). False when it cannot be told: the connection is then not trusted.
// The table's row whose local end is our peer and whose remote end is us is the other end; its
// process is the one that accepted (the listener's).
bool LoopbackPeerTrusted(SOCKET socket)
{
    sockaddr_in ours{}, peer{};
    int length = sizeof(ours);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&ours), &length) != 0)
        return false;
    length = sizeof(peer);
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return false;
    std::vector<BYTE> table;
    DWORD size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt)
    {
        table.resize(size + 1024);
        size = static_cast<DWORD>(table.size());
        rc = GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    if (rc != NO_ERROR)
        return false;
    const MIB_TCPTABLE_OWNER_PID* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    DWORD owner = 0;
    bool found = false;
    for (DWORD i = 0; i < rows->dwNumEntries && !found; ++i)
    {
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        // Ports sit in the low 16 bits in network order.
        if (row.dwLocalAddr == peer.sin_addr.s_addr &&
            static_cast<u_short>(row.dwLocalPort) == peer.sin_port &&
            row.dwRemoteAddr == ours.sin_addr.s_addr &&
            static_cast<u_short>(row.dwRemotePort) == ours.sin_port)
        {
            owner = row.dwOwningPid;
            found = true;
        }
    }
    if (!found)
        return false;
    if (owner == GetCurrentProcessId())
        return true;
    ScopedKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner));
    if (!process)
        return false;
    std::vector<BYTE> theirs = ProcessUser(process.Get());
    std::vector<BYTE> mine = ProcessUser(GetCurrentProcess());
    if (theirs.empty() || mine.empty())
        return false;
    PSID theirSid = reinterpret_cast<TOKEN_USER*>(theirs.data())->User.Sid;
    if (EqualSid(theirSid, reinterpret_cast<TOKEN_USER*>(mine.data())->User.Sid))
        return true;
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof(system);
    return CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) && EqualSid(theirSid, system);
}
} // namespace

int ProfilerPlatform::Connect(const char* host, uint16 port, uint32 timeoutMs)
{
    if (host == nullptr || !SocketsStarted())
        return -1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr)
        return -1;
    sockaddr_in address{};
    std::memcpy(&address, list->ai_addr, sizeof(address));
    freeaddrinfo(list);
    address.sin_port = htons(port);

    ScopedSocket owned = NewSocket();
    if (!owned)
        return -1;
    const SOCKET s = owned.Get();
    int result = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (result != 0 && WSAGetLastError() == WSAEWOULDBLOCK)
    {
        int error = WSAETIMEDOUT;
        int length = sizeof(error);
        if (WaitOne(s, true, timeoutMs) > 0 &&
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 && error == 0)
            result = 0;
    }
    if (result != 0)
        return -1;
    // Any local user may listen at a port on loopback (one left announced by a viewer that was
    // killed, say): the handshake and the events go only to this program's user or the system.
    if ((ntohl(address.sin_addr.s_addr) >> 24) == 127 && !LoopbackPeerTrusted(s))
        return kForeignListener;
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    return ToInt(owned);
}

bool ProfilerPlatform::IsIPv4Address(const char* text)
{
    in_addr parsed{};
    return text != nullptr && inet_pton(AF_INET, text, &parsed) == 1;
}

int ProfilerPlatform::Listen(const char* where, uint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (where == nullptr || inet_pton(AF_INET, where, &address.sin_addr) != 1)
        return -1;
    ScopedSocket owned = NewSocket();
    if (!owned)
        return -1;
    // SO_REUSEADDR on Windows would let another program take the port from under us; exclusive use
    // is the safe counterpart.
    BOOL one = TRUE;
    setsockopt(owned.Get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof(one));
    if (bind(owned.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(owned.Get(), 1) != 0)
        return -1;
    return ToInt(owned);
}

int ProfilerPlatform::Accept(int listenSocket, char* peer, uint32 capacity)
{
    CopyCut(peer, capacity, "");
    if (listenSocket < 0)
        return -1;
    sockaddr_in address{};
    int length = sizeof(address);
    ScopedSocket owned(accept(ToSocket(listenSocket), reinterpret_cast<sockaddr*>(&address), &length));
    if (!owned)
        return -1;
    // An accepted socket takes its listener's blocking mode on Windows; set it anyway, since the
    // contract says every socket is non-blocking.
    u_long nonBlocking = 1;
    char text[INET_ADDRSTRLEN] = {};
    if (ioctlsocket(owned.Get(), FIONBIO, &nonBlocking) != 0 || address.sin_family != AF_INET ||
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr)
        return -1;
    CopyCut(peer, capacity, text);
    return ToInt(owned);
}

bool ProfilerPlatform::SendAll(int socket, const void* data, uint32 size, uint32 timeoutMs)
{
    const char* at = static_cast<const char*>(data);
    uint32 left = size;
    const SOCKET s = ToSocket(socket);
    while (left > 0)
    {
        const int piece = left > 0x40000000u ? 0x40000000 : static_cast<int>(left);
        const int sent = send(s, at, piece, 0);
        if (sent > 0)
        {
            at += sent;
            left -= static_cast<uint32>(sent);
            continue;
        }
        if (sent < 0 && WSAGetLastError() == WSAEWOULDBLOCK)
        {
            // A viewer that stops reading must not hold the thread (and the program's exit) for ever.
            if (WaitOne(s, true, timeoutMs) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

int ProfilerPlatform::Receive(int socket, void* buffer, uint32 size)
{
    const int want = size > 0x40000000u ? 0x40000000 : static_cast<int>(size);
    const int got = recv(ToSocket(socket), static_cast<char*>(buffer), want, 0);
    if (got > 0)
        return got;
    if (got == 0)
        return -1;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

void ProfilerPlatform::WaitReadable(int socket, uint32 timeoutMs)
{
    if (socket < 0)
    {
        SleepMs(timeoutMs);
        return;
    }
    WaitOne(ToSocket(socket), false, timeoutMs);
}

void ProfilerPlatform::Close(int& socket)
{
    if (socket >= 0)
        closesocket(ToSocket(socket));
    socket = -1;
}

// A running viewer announces itself through a named event of this session. Only its existence
// counts: the program never waits on it. Any program of the session may make one, so its owner
// counts too.
ProfilerPlatform::EViewerAnnouncement ProfilerPlatform::ViewerAnnouncement(uint32& owner)
{
    owner = 0;
    ScopedKernelHandle event(OpenEventW(READ_CONTROL, FALSE, L"Local\\MorvexProfilerStarted"));
    if (!event)
    {
        // One whose maker does not let us read who made it is not ours.
        return GetLastError() == ERROR_ACCESS_DENIED ? EViewerAnnouncement::kForeign
                                                     : EViewerAnnouncement::kNone;
    }
    PSID eventOwner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(event.Get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &eventOwner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return EViewerAnnouncement::kForeign;
    struct FreeDescriptor
    {
        PSECURITY_DESCRIPTOR d;
        ~FreeDescriptor() { LocalFree(d); }
    } freeDescriptor{descriptor};
    if (eventOwner == nullptr || !IsValidSid(eventOwner))
        return EViewerAnnouncement::kForeign;
    const UCHAR parts = *GetSidSubAuthorityCount(eventOwner);
    owner = parts > 0 ? uint32(*GetSidSubAuthority(eventOwner, parts - 1u)) : 0;
    // An elevated administrator's objects are owned by the Administrators group, which the token names
    // as its default owner: that counts as this program's user too.
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return EViewerAnnouncement::kForeign;
    ScopedKernelHandle token(raw);
    std::vector<BYTE> user = ProcessUser(GetCurrentProcess());
    if (!user.empty() && EqualSid(eventOwner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid))
        return EViewerAnnouncement::kAnnounced;
    DWORD size = 0;
    GetTokenInformation(token.Get(), TokenOwner, nullptr, 0, &size);
    std::vector<BYTE> defaultOwner(size);
    if (size != 0 && GetTokenInformation(token.Get(), TokenOwner, defaultOwner.data(), size, &size) &&
        EqualSid(eventOwner, reinterpret_cast<TOKEN_OWNER*>(defaultOwner.data())->Owner))
        return EViewerAnnouncement::kAnnounced;
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof(system);
    if (CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) && EqualSid(eventOwner, system))
        return EViewerAnnouncement::kAnnounced;
    return EViewerAnnouncement::kForeign;
}

const char* ProfilerPlatform::ViewerAnnouncementName()
{
    return "Local\\MorvexProfilerStarted";
}

uint64 ProfilerPlatform::GetExecutableBase()
{
    return reinterpret_cast<uint64>(GetModuleHandleW(nullptr));
}

void ProfilerPlatform::GetExecutablePath(char* out, uint32 capacity)
{
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    const std::string text =
        length == 0 || length >= path.size() ? std::string() : FromWindowsPath(path.c_str(), int(length));
    CopyCut(out, capacity, text.c_str());
}

void ProfilerPlatform::GetComputerName(char* out, uint32 capacity)
{
    wchar_t name[256] = {};
    DWORD length = sizeof(name) / sizeof(name[0]);
    const std::string text = GetComputerNameExW(ComputerNameDnsFullyQualified, name, &length)
                                 ? WideToUtf8(name, static_cast<int>(length))
                                 : std::string();
    CopyCut(out, capacity, text.c_str());
}

void ProfilerPlatform::GetCpuBrand(char* out, uint32 capacity)
{
    char brand[49] = {};
    unsigned int regs[4];
    if (__get_cpuid(0x80000000u, &regs[0], &regs[1], &regs[2], &regs[3]) && regs[0] >= 0x80000004u)
    {
        for (unsigned int leaf = 0; leaf < 3; ++leaf)
        {
            __get_cpuid(0x80000002u + leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
            std::memcpy(brand + leaf * 16, regs, 16);
        }
    }
    const char* start = brand;
    while (*start == ' ')
        ++start;
    CopyCut(out, capacity, start);
}

void ProfilerPlatform::GetCpuInfo(uint8 out[4])
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    __get_cpuid(1, &eax, &ebx, &ecx, &edx);
    out[0] = uint8((eax >> 8) & 0xF);  // family
    out[1] = uint8((eax >> 4) & 0xF);  // model
    out[2] = uint8(eax & 0xF);         // stepping
    out[3] = uint8((eax >> 12) & 0x3); // type
}

uint32 ProfilerPlatform::GetProcessId()
{
    return uint32(GetCurrentProcessId());
}

uint64 ProfilerPlatform::MonotonicNs()
{
    LARGE_INTEGER frequency{}, now{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    if (frequency.QuadPart <= 0)
        return 0;
    const uint64 ticks = uint64(now.QuadPart), perSecond = uint64(frequency.QuadPart);
    return ticks / perSecond * 1000000000ull + ticks % perSecond * 1000000000ull / perSecond;
}

void ProfilerPlatform::SleepMs(uint32 ms)
{
    Sleep(ms);
}

bool ProfilerPlatform::DescribeAddress(uint64 address, const char*& modulePath, uint64& moduleBase,
                                       const char*& symbol)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(address)), &module))
        return false;
    // The texts stay valid until this thread's next call, as the seam's callers use them.
    thread_local std::string path;
    std::wstring wide(32768, L'\0');
    const DWORD length = GetModuleFileNameW(module, wide.data(), static_cast<DWORD>(wide.size()));
    path = length == 0 || length >= wide.size() ? std::string() : FromWindowsPath(wide.c_str(), int(length));
    modulePath = path.c_str();
    moduleBase = reinterpret_cast<uint64>(module);
    symbol = "";
    return true;
}

bool ProfilerPlatform::FolderExists(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return true;
    std::wstring wide;
    if (!ToWindowsPath(StrView(path), wide))
        return false;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
} // namespace Morvex
