// The standard streams on Windows.
//
// StandardStreamsPlatform::ReopenClosedStreams: GetStdHandle tells a missing stream (null or
// INVALID_HANDLE_VALUE); CreateFileW("NUL", inheritable) gives the null device and SetStdHandle puts it
// in the stream's place. The C runtime's descriptors 0-2 (_get_osfhandle) get the same repair with
// freopen of "NUL", so that printf of a program started without a console loses its text quietly.

#include "StandardStreamsPlatform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <io.h>

namespace Morvex
{
namespace
{
bool IsMissing(HANDLE handle)
{
    return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}
} // namespace

bool StandardStreamsPlatform::ReopenClosedStreams()
{
    static const DWORD kStreams[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    bool ok = true;
    for (DWORD stream : kStreams)
    {
        if (!IsMissing(::GetStdHandle(stream)))
            continue;
        // The process's standard-handle slot owns the handle from here on, as it owns an inherited one.
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr);
        if (null == INVALID_HANDLE_VALUE)
        {
            ok = false;
            continue;
        }
        if (!::SetStdHandle(stream, null))
        {
            ::CloseHandle(null);
            ok = false;
        }
    }
    // The C runtime took its descriptors from the handles at start-up; those it found missing stay
    // unusable (-2) until reopened.
    static const struct
    {
        FILE* file;
        const char* mode;
    } kRuntime[3] = {{stdin, "r"}, {stdout, "w"}, {stderr, "w"}};
    for (int fd = 0; fd < 3; ++fd)
    {
        const intptr_t handle = ::_get_osfhandle(fd);
        if (handle != -1 && handle != -2)
            continue;
        if (std::freopen("NUL", kRuntime[fd].mode, kRuntime[fd].file) == nullptr)
            ok = false;
    }
    return ok;
}
} // namespace Morvex
