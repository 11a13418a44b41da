#pragma once
// Plain TCP sockets on 127.0.0.1 for the network tests' own servers and peers, the same calls on every
// platform (descriptors on POSIX, Windows Sockets on Windows, started by the first call). Any thread;
// one socket is used by one thread at a time, except ShutdownSocket.

#include <cstddef>
#include <cstdint>

namespace Morvex::Test
{
using TestSocket = std::intptr_t;
constexpr TestSocket kNoSocket = -1;

// A listening socket on 127.0.0.1 at a free port, whose number goes to `port`; receiveBuffer > 0 pins
// the receive buffer (accepted connections take it over). kNoSocket on failure.
TestSocket ListenLoopback(int backlog, uint16_t& port, int receiveBuffer = 0);
// The next connection waiting on a listening socket (blocks until one comes); kNoSocket on failure.
TestSocket AcceptConnection(TestSocket listener);
// A blocking connection to 127.0.0.1:port; sendBuffer > 0 pins the send buffer first. kNoSocket when
// nothing answers.
TestSocket ConnectLoopback(uint16_t port, int sendBuffer = 0);
// The local port of a bound socket, 0 when unknown.
uint16_t LocalPort(TestSocket socket);
// Waits up to `ms` until data, a connection or the end can be read; false on time out or failure.
bool WaitReadable(TestSocket socket, int ms);
// Bytes read (> 0), 0 at the end, < 0 on failure. Blocks until something arrives.
std::ptrdiff_t ReceiveSome(TestSocket socket, char* buffer, std::size_t size);
// Bytes sent (> 0), < 0 on failure; a closed peer never raises a signal.
std::ptrdiff_t SendSome(TestSocket socket, const char* data, std::size_t size);
// Sets the send buffer of a socket (bytes).
void SetSendBuffer(TestSocket socket, int bytes);
// Ends both directions of a connection; the socket stays open.
void ShutdownSocket(TestSocket socket);
// Closes the socket (kNoSocket: nothing) and sets it to kNoSocket.
void CloseSocket(TestSocket& socket);
// The IPv4 address of a dotted text, in network byte order (all ones when it does not parse).
uint32_t Ipv4(const char* text);
} // namespace Morvex::Test
