// The profiler core's thread facts on Windows.
//
// ProfilerPlatform_GetThreadId: GetCurrentThreadId.
// ProfilerPlatform_GetThreadName: GetThreadDescription (looked up in kernel32 at run time: it exists
// from Windows 10 1607 on), converted from UTF-16 to UTF-8; empty without it.

#include "ProfilerPlatform.h"

#include "Core/NativeFile_Windows.h"

#include <cstring>

namespace Morvex
{
uint32 ProfilerPlatform_GetThreadId()
{
    return static_cast<uint32>(::GetCurrentThreadId());
}

void ProfilerPlatform_GetThreadName(char* out, uint32 capacity)
{
    if (capacity == 0)
        return;
    out[0] = '\0';
    using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const auto getDescription = reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (getDescription == nullptr)
        return;
    PWSTR description = nullptr;
    if (FAILED(getDescription(::GetCurrentThread(), &description)) || description == nullptr)
        return;
    // Into a stack buffer: the profiler asks from inside its recording, where no heap may be used.
    char name[256];
    int length = ::WideCharToMultiByte(CP_UTF8, 0, description, -1, name, sizeof(name), nullptr, nullptr);
    ::LocalFree(description);
    if (length <= 0)
        return;
    // Cut without splitting a UTF-8 sequence.
    size_t size = std::strlen(name);
    size_t n = size < capacity - 1 ? size : capacity - 1;
    while (n > 0 && n < size && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
        --n;
    std::memcpy(out, name, n);
    out[n] = '\0';
}
} // namespace Morvex
