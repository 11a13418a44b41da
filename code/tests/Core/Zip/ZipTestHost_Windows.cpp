// Under Wine: CreateProcessW starts a Linux program given on the Z: drive (the root of the Linux
// file system), and wine_get_unix_file_name, looked up in kernel32 at run time, turns a Windows
// path into the Linux one. On a real Windows machine the lookup fails and the path stays as it is:
// the checks then fail visibly rather than pass unread.

#include "ZipTestHost.h"

#include "Core/NativeFile_Windows.h"

namespace Morvex::Test
{
std::vector<std::string> HostProgram(const std::string& name)
{
    return {"Z:/usr/bin/" + name};
}

std::string HostPath(const std::string& path)
{
    using UnixName = char* (*)(const wchar_t*);
    const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    std::wstring wide;
    if (unixName == nullptr || !ToWindowsPath(StrView(path.c_str(), static_cast<uint32>(path.size())), wide))
        return path;
    char* name = unixName(wide.c_str());
    if (name == nullptr)
        return path;
    std::string out(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
}
} // namespace Morvex::Test
