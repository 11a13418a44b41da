// The network tests' POSIX side: BSD sockets, closed on exec, MSG_NOSIGNAL on every send; the
// system's facts the tests check.

#include "NetTestServer.h"
#include "TestSockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Morvex::Test
{
TestSocket ListenLoopback(int backlog, uint16_t& port, int receiveBuffer)
{
    // The port is zeroed first, so a failed call leaves 0 there rather than a stale number.
    port = 0;
    // SOCK_CLOEXEC keeps the socket out of programs a test starts, so a child cannot hold a test's
    // port or connection open.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return kNoSocket;
    if (receiveBuffer > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    // The zeroed address leaves sin_port at 0, so bind picks a free port, which LocalPort reads
    // back once the socket listens.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, backlog) != 0)
    {
        close(s);
        return kNoSocket;
    }
    port = LocalPort(s);
    return s;
}

TestSocket AcceptConnection(TestSocket listener)
{
    int c;
    // accept4 sets close-on-exec together with the accept. An interrupted wait (EINTR) is retried,
    // and any other error gives kNoSocket.
    do
        c = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    while (c < 0 && errno == EINTR);
    return c < 0 ? kNoSocket : c;
}

TestSocket ConnectLoopback(uint16_t port, int sendBuffer)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return kNoSocket;
    if (sendBuffer > 0)
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        close(s);
        return kNoSocket;
    }
    return s;
}

uint16_t LocalPort(TestSocket socket)
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

bool WaitReadable(TestSocket socket, int ms)
{
    pollfd p{static_cast<int>(socket), POLLIN, 0};
    int r;
    // After a signal's interruption, poll is retried with the whole ms again; a negative ms waits
    // without limit. A peer that closed also makes the socket readable, and recv then returns 0.
    do
        r = poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

std::ptrdiff_t ReceiveSome(TestSocket socket, char* buffer, std::size_t size)
{
    ssize_t n;
    do
        n = recv(static_cast<int>(socket), buffer, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
}

std::ptrdiff_t SendSome(TestSocket socket, const char* data, std::size_t size)
{
    ssize_t n;
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
    // would end the test program.
    do
        n = send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

void SetSendBuffer(TestSocket socket, int bytes)
{
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

void ShutdownSocket(TestSocket socket)
{
    shutdown(static_cast<int>(socket), SHUT_RDWR);
}

void CloseSocket(TestSocket& socket)
{
    if (socket != kNoSocket)
        close(static_cast<int>(socket));
    socket = kNoSocket;
}

bool AnonymousFilesHaveNoName()
{
    return true;
}

bool ShipsCaBundle()
{
    return false;
}

uint32_t Ipv4(const char* text)
{
    in_addr parsed{};
    // inet_pton returns 1 only for a complete dotted address. s_addr is already in network order,
    // so no htonl is needed.
    return inet_pton(AF_INET, text, &parsed) == 1 ? parsed.s_addr : 0xFFFFFFFFu;
}
} // namespace Morvex::Test
