#include "ReporterTestPlatform.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Morvex::Test
{
const char* const kTempFolderVariable = "TMPDIR";
const bool kCaseSensitiveFileNames = true;
const bool kQuotesInFileNames = true;
const bool kPosixFileModes = true;

std::string ListZipEntries(const std::string& path, std::string& error)
{
    // The script reads each entry whole and asserts its CRC. A failed assertion exits nonzero, so
    // a damaged archive takes the error path.
    const ProcessResult r =
        RunProcess({"/usr/bin/python3", "-c",
                    "import sys,zipfile,zlib\n"
                    "z=zipfile.ZipFile(sys.argv[1])\n"
                    "for i in z.infolist():\n"
                    "  d=z.read(i)\n"
                    "  assert zlib.crc32(d)==i.CRC\n"
                    "  print('%s\\t%d\\t%d\\t%d'%(i.filename,i.file_size,i.compress_type,zlib.crc32(d)))\n",
                    path});
    if (r.exitCode != 0)
    {
        error = r.err;
        return std::string();
    }
    return r.out;
}
namespace
{
// A TCP socket bound to 127.0.0.1 on a port the system picks; -1 when that fails.
int BoundLoopbackSocket(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // sin_port stays 0, so bind picks a free port, which getsockname reads back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}
} // namespace

int ClosedLoopbackPort()
{
    // port is written only on success, so a failed bind returns 0.
    int port = 0;
    const int fd = BoundLoopbackSocket(port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

SilentLoopbackListener::SilentLoopbackListener()
{
    int port = 0;
    const int fd = BoundLoopbackSocket(port);
    if (fd < 0)
        return;
    // accept is never called, so connections wait in the backlog of 4.
    if (::listen(fd, 4) != 0)
    {
        ::close(fd);
        return;
    }
    m_socket = fd;
    m_port = port;
}

SilentLoopbackListener::~SilentLoopbackListener()
{
    if (m_socket >= 0)
        ::close(static_cast<int>(m_socket));
}
} // namespace Morvex::Test
