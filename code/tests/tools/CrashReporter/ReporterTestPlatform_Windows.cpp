// Engine call -> Windows call: none. minizip's unzip reads the archive through its own stdio
// functions (the test's paths are ASCII); the loopback sockets are Winsock's (WSAStartup and
// WSACleanup around each, which count).

#include "ReporterTestPlatform.h"

#include <winsock2.h>

#include <minizip/unzip.h>
#include <zlib.h>

#include <vector>

namespace Morvex::Test
{
const char* const kTempFolderVariable = "TMP";
const bool kCaseSensitiveFileNames = false;
const bool kQuotesInFileNames = false;
const bool kPosixFileModes = false;

std::string ListZipEntries(const std::string& path, std::string& error)
{
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr)
    {
        error = "unzOpen64 failed";
        return std::string();
    }
    std::string out;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip))
    {
        unz_file_info64 info = {};
        char name[1024] = {};
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK ||
            unzOpenCurrentFile(zip) != UNZ_OK)
        {
            error = "an entry does not open";
            out.clear();
            break;
        }
        uLong crc = crc32(0, nullptr, 0);
        std::vector<char> buffer(1 << 16);
        int n = 0;
        uint64_t size = 0;
        while ((n = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0)
        {
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
            size += static_cast<uint64_t>(n);
        }
        // unzCloseCurrentFile compares the CRC of what was read with the entry's.
        if (n < 0 || unzCloseCurrentFile(zip) != UNZ_OK || size != info.uncompressed_size || crc != info.crc)
        {
            error = std::string("entry ") + name + " does not read whole";
            out.clear();
            break;
        }
        out += std::string(name) + "\t" + std::to_string(size) + "\t" +
               std::to_string(info.compression_method) + "\t" + std::to_string(crc) + "\n";
    }
    unzClose(zip);
    return out;
}
namespace
{
// A TCP socket bound to 127.0.0.1 on a port the system picks, not inherited by children;
// INVALID_SOCKET when that fails. The caller has started Winsock.
SOCKET BoundLoopbackSocket(int& port)
{
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return INVALID_SOCKET;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    port = ntohs(addr.sin_port);
    return s;
}

bool StartWinsock()
{
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
} // namespace

int ClosedLoopbackPort()
{
    if (!StartWinsock())
        return 0;
    int port = 0;
    const SOCKET s = BoundLoopbackSocket(port);
    if (s != INVALID_SOCKET)
        ::closesocket(s);
    ::WSACleanup();
    return port;
}

SilentLoopbackListener::SilentLoopbackListener()
{
    if (!StartWinsock())
        return;
    int port = 0;
    const SOCKET s = BoundLoopbackSocket(port);
    if (s == INVALID_SOCKET || ::listen(s, 4) != 0)
    {
        if (s != INVALID_SOCKET)
            ::closesocket(s);
        ::WSACleanup();
        return;
    }
    m_socket = static_cast<long long>(s);
    m_port = port;
}

SilentLoopbackListener::~SilentLoopbackListener()
{
    if (m_socket < 0)
        return;
    ::closesocket(static_cast<SOCKET>(m_socket));
    ::WSACleanup();
}
} // namespace Morvex::Test
