// Whole transfers on a descriptor. read(2) and write(2) may move fewer bytes than asked (pipes,
// signals, network file systems) or be interrupted before moving any (EINTR): both are continued
// until everything moved, the file ended, or the system reported a real error.
//
// ReadFully  -> read(2) in a loop
// WriteFully -> write(2) in a loop
// NativeFileTraits::Close -> close(2), never retried (Linux frees the descriptor even on EINTR)

#include "Core/NativeFile_Posix.h"

#include <cerrno>

namespace Morvex
{
namespace
{
// One system call moves at most this much; Linux itself never moves more than about 2 GiB.
constexpr uint64 kMaxPiece = 1u << 30;

uint64 Piece(uint64 left)
{
    return left < kMaxPiece ? left : kMaxPiece;
}
} // namespace

void NativeFileTraits::Close(NativeFileHandle file)
{
    ::close(ToDescriptor(file));
}

FileTransfer ReadFully(NativeFileHandle file, void* buffer, uint64 size)
{
    FileTransfer result;
    const int fd = ToDescriptor(file);
    if (file == kInvalidNativeFile)
    {
        result.failed = size != 0;
        return result;
    }
    char* out = static_cast<char*>(buffer);
    while (result.bytes < size)
    {
        const ssize_t n = ::read(fd, out + result.bytes, Piece(size - result.bytes));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            result.failed = true;
            break;
        }
        if (n == 0)
            break;
        result.bytes += static_cast<uint64>(n);
    }
    return result;
}

FileTransfer WriteFully(NativeFileHandle file, const void* data, uint64 size)
{
    FileTransfer result;
    const int fd = ToDescriptor(file);
    if (file == kInvalidNativeFile)
    {
        result.failed = size != 0;
        return result;
    }
    const char* in = static_cast<const char*>(data);
    while (result.bytes < size)
    {
        const ssize_t n = ::write(fd, in + result.bytes, Piece(size - result.bytes));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // A write that takes nothing without an error would repeat for ever: the device is
            // full in all but name.
            if (n == 0)
                errno = ENOSPC;
            result.failed = true;
            break;
        }
        result.bytes += static_cast<uint64>(n);
    }
    return result;
}
} // namespace Morvex
