// The standard streams on POSIX systems.
//
// StandardStreamsPlatform::ReopenClosedStreams: fcntl(F_GETFD) tells a closed descriptor (EBADF), open of
// "/dev/null" read-write gives the null device and dup2 puts it on the closed number.

#include "StandardStreamsPlatform.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Morvex
{
bool StandardStreamsPlatform::ReopenClosedStreams()
{
    int null = -1;
    bool ok = true;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (null < 0)
        {
            // Opened close-on-exec so that it never leaks itself; the streams made from it by dup2
            // are inherited like any standard stream.
            do
                null = ::open("/dev/null", O_RDWR | O_NOCTTY | O_CLOEXEC);
            while (null < 0 && errno == EINTR);
            if (null < 0)
                return false;
        }
        if (null == fd)
        {
            // open took the lowest free number, this very stream: it only has to lose close-on-exec.
            ok = ::fcntl(fd, F_SETFD, 0) == 0 && ok;
            null = -1;
            continue;
        }
        int rc;
        do
            rc = ::dup2(null, fd);
        while (rc < 0 && errno == EINTR);
        ok = rc == fd && ok;
    }
    if (null > STDERR_FILENO)
        ::close(null);
    return ok;
}
} // namespace Morvex
