// The network tests' Windows side: Windows Sockets 2.2, started once for the test program's life;
// the system's facts the tests check.
// Sockets are not inherited by the programs a test starts; a send to a closed peer fails with
// WSAECONNRESET (there is no SIGPIPE).

#include "NetTestServer.h"
#include "TestSockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace Morvex::Test
{
namespace
{
// Starts Windows Sockets once: the function-local static is built on the first call,
// thread-safely, and its destructor runs WSACleanup when the program ends.
void StartSockets()
{
    struct Start
    {
        Start()
        {
            WSADATA data{};
            WSAStartup(MAKEWORD(2, 2), &data);
        }
        ~Start() { WSACleanup(); }
    };
    static Start start;
}

SOCKET S(TestSocket socket)
{
    return static_cast<SOCKET>(socket);
}

// StartSockets runs first because no socket call works before WSAStartup.
// WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of the processes a test starts.
SOCKET NewSocket()
{
    StartSockets();
    return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
} // namespace

TestSocket ListenLoopback(int backlog, uint16_t& port, int receiveBuffer)
{
    port = 0;
    SOCKET s = NewSocket();
    if (s == INVALID_SOCKET)
        return kNoSocket;
    // Set before listen, so connections accepted later take this size over.
    if (receiveBuffer > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                   sizeof(receiveBuffer));
    // The port is left at 0 so that bind picks a free one; LocalPort then reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, backlog) != 0)
    {
        closesocket(s);
        return kNoSocket;
    }
    port = LocalPort(static_cast<TestSocket>(s));
    return static_cast<TestSocket>(s);
}

TestSocket AcceptConnection(TestSocket listener)
{
    // Only a socket from ListenLoopback reaches here, so sockets have already been started. There
    // is no retry loop as on POSIX; any failure gives kNoSocket.
    SOCKET c = accept(S(listener), nullptr, nullptr);
    return c == INVALID_SOCKET ? kNoSocket : static_cast<TestSocket>(c);
}

TestSocket ConnectLoopback(uint16_t port, int sendBuffer)
{
    SOCKET s = NewSocket();
    if (s == INVALID_SOCKET)
        return kNoSocket;
    if (sendBuffer > 0)
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer), sizeof(sendBuffer));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        closesocket(s);
        return kNoSocket;
    }
    return static_cast<TestSocket>(s);
}

uint16_t LocalPort(TestSocket socket)
{
    sockaddr_in addr{};
    int len = sizeof(addr);
    if (getsockname(S(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

bool WaitReadable(TestSocket socket, int ms)
{
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(S(socket), &ready);
    // ms splits into seconds and microseconds, so 1500 ms gives {1, 500000}. A negative ms passes
    // no limit, and select then waits until the socket is readable. Windows Sockets ignores
    // select's first argument.
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    return select(0, &ready, nullptr, nullptr, ms < 0 ? nullptr : &limit) > 0;
}

std::ptrdiff_t ReceiveSome(TestSocket socket, char* buffer, std::size_t size)
{
    // recv takes an int count, so larger sizes are cut to 0x40000000 bytes. A short read is
    // already allowed, so callers simply read again.
    const int want = size > 0x40000000u ? 0x40000000 : static_cast<int>(size);
    return recv(S(socket), buffer, want, 0);
}

std::ptrdiff_t SendSome(TestSocket socket, const char* data, std::size_t size)
{
    const int want = size > 0x40000000u ? 0x40000000 : static_cast<int>(size);
    // The same cut as in ReceiveSome; callers such as WriteAll loop over whatever is left.
    return send(S(socket), data, want, 0);
}

void SetSendBuffer(TestSocket socket, int bytes)
{
    setsockopt(S(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof(bytes));
}

void ShutdownSocket(TestSocket socket)
{
    shutdown(S(socket), SD_BOTH);
}

void CloseSocket(TestSocket& socket)
{
    if (socket != kNoSocket)
        closesocket(S(socket));
    socket = kNoSocket;
}

bool AnonymousFilesHaveNoName()
{
    return false;
}

bool ShipsCaBundle()
{
    return true;
}

uint32_t Ipv4(const char* text)
{
    in_addr parsed{};
    // The same parse as on POSIX: s_addr is already in network order, and a text that does not
    // parse gives all ones.
    return inet_pton(AF_INET, text, &parsed) == 1 ? parsed.s_addr : 0xFFFFFFFFu;
}
} // namespace Morvex::Test
