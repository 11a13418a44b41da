#pragma once
// What the path and the open-file queries read from an open handle: its identity, its stamp and its
// times, shared by PlatformFile_Windows.cpp and RawFile_Windows.cpp.
//
// Identity -> GetFileInformationByHandle (volume serial number and file index)
// Stamp    -> GetFileInformationByHandle + GetFileInformationByHandleEx(FileBasicInfo) for the
//             change time

#include "Core/IO/PlatformFile.h"
#include "Core/NativeFile_Windows.h"

namespace Morvex
{
// 100-ns ticks between 1601-01-01 and 1970-01-01.
constexpr uint64 kFileTimeUnixEpochTicks = 116444736000000000ULL;

inline uint64 FileTimeTicks(const FILETIME& time)
{
    return (static_cast<uint64>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

inline FILETIME ToFileTime(uint64 ticks)
{
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffu);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

// Nanoseconds since 1970 (negative before), the unit of FileStamp's times on every platform.
inline int64 TicksToUnixNs(uint64 ticks)
{
    return (static_cast<int64>(ticks) - static_cast<int64>(kFileTimeUnixEpochTicks)) * 100;
}

inline FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info)
{
    FileIdentity identity;
    identity.device = info.dwVolumeSerialNumber;
    identity.inode = (static_cast<uint64>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.valid = true;
    return identity;
}

inline FileIdentity IdentityOfHandle(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info))
        return FileIdentity();
    return IdentityOf(info);
}

// The change time is the last change of the contents or of the metadata (a rename over the file, new
// attributes); a system that does not record it gets the last-write time instead.
inline FileStamp StampOfHandle(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info))
        return FileStamp();
    FileStamp stamp;
    stamp.identity = IdentityOf(info);
    stamp.size = (static_cast<uint64>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.modifiedNs = TicksToUnixNs(FileTimeTicks(info.ftLastWriteTime));
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic)) &&
        basic.ChangeTime.QuadPart != 0)
        stamp.changedNs = TicksToUnixNs(static_cast<uint64>(basic.ChangeTime.QuadPart));
    else
        stamp.changedNs = stamp.modifiedNs;
    return stamp;
}
} // namespace Morvex
