// Whole transfers on a Windows file handle, and the UTF-8/UTF-16 conversions of the platform files.
//
// ReadFully  -> ReadFile in a loop (pipes and consoles return short reads)
// WriteFully -> WriteFile in a loop
// NativeFileTraits::Close -> CloseHandle
// Utf8ToWide / WideToUtf8 -> MultiByteToWideChar / WideCharToMultiByte (CP_UTF8)
// ToWindowsPath -> GetFullPathNameW, then the "\\?\" prefix

#include "Core/NativeFile_Windows.h"

namespace Morvex
{
namespace
{
// ReadFile and WriteFile take 32-bit counts; a piece stays well below.
constexpr uint64 kMaxPiece = 1u << 30;

DWORD Piece(uint64 left)
{
    return static_cast<DWORD>(left < kMaxPiece ? left : kMaxPiece);
}
} // namespace

void NativeFileTraits::Close(NativeFileHandle file)
{
    ::CloseHandle(ToWindowsHandle(file));
}

FileTransfer ReadFully(NativeFileHandle file, void* buffer, uint64 size)
{
    FileTransfer result;
    if (file == kInvalidNativeFile)
    {
        result.failed = size != 0;
        return result;
    }
    char* out = static_cast<char*>(buffer);
    while (result.bytes < size)
    {
        DWORD n = 0;
        if (!::ReadFile(ToWindowsHandle(file), out + result.bytes, Piece(size - result.bytes), &n, nullptr))
        {
            // The writer of a pipe closed its end: that is the end of the data, not a failure.
            result.failed = ::GetLastError() != ERROR_BROKEN_PIPE;
            break;
        }
        if (n == 0)
            break;
        result.bytes += n;
    }
    return result;
}

FileTransfer WriteFully(NativeFileHandle file, const void* data, uint64 size)
{
    FileTransfer result;
    if (file == kInvalidNativeFile)
    {
        result.failed = size != 0;
        return result;
    }
    const char* in = static_cast<const char*>(data);
    while (result.bytes < size)
    {
        DWORD n = 0;
        if (!::WriteFile(ToWindowsHandle(file), in + result.bytes, Piece(size - result.bytes), &n, nullptr) ||
            n == 0)
        {
            if (n == 0 && ::GetLastError() == ERROR_SUCCESS)
                ::SetLastError(ERROR_DISK_FULL);
            result.failed = true;
            break;
        }
        result.bytes += n;
    }
    return result;
}

bool Utf8ToWide(StrView text, std::wstring& out)
{
    out.clear();
    if (text.empty())
        return true;
    if (std::memchr(text.data(), 0, text.length()) != nullptr || text.length() > 0x7fffffffu)
        return false;
    const int length = static_cast<int>(text.length());
    const int wide = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (wide <= 0)
        return false;
    out.resize(static_cast<size_t>(wide));
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), wide) != wide)
    {
        out.clear();
        return false;
    }
    return true;
}

std::string WideToUtf8(const wchar_t* text, int length)
{
    std::string out;
    if (text == nullptr || length == 0)
        return out;
    if (length < 0)
        length = static_cast<int>(std::wcslen(text));
    if (length == 0)
        return out;
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return out;
    out.resize(static_cast<size_t>(bytes));
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
    return out;
}

bool ToWindowsPath(StrView path, std::wstring& out)
{
    std::wstring wide;
    if (path.empty() || !Utf8ToWide(path, wide))
    {
        out.clear();
        return false;
    }
    for (wchar_t& c : wide)
        if (c == L'/')
            c = L'\\';
    // Already in the long form: taken as it is, as the system would.
    if (wide.rfind(L"\\\\?\\", 0) == 0)
    {
        out = std::move(wide);
        return true;
    }
    // GetFullPathNameW resolves "." and ".." and the working directory; the "\\?\" form that
    // follows would take them literally. Its wide version has no 260-character limit.
    const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
    {
        out.clear();
        return false;
    }
    std::wstring full(needed, L'\0');
    const DWORD written = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (written == 0 || written >= needed)
    {
        out.clear();
        return false;
    }
    full.resize(written);
    if (full.rfind(L"\\\\.\\", 0) == 0)
        out = std::move(full); // a device name ("\\.\pipe\...") has no long form
    else if (full.rfind(L"\\\\", 0) == 0)
        out = L"\\\\?\\UNC\\" + full.substr(2);
    else
        out = L"\\\\?\\" + full;
    return true;
}

std::string FromWindowsPath(const wchar_t* path, int length)
{
    std::string out = WideToUtf8(path, length);
    if (out.rfind("\\\\?\\UNC\\", 0) == 0)
        out = "\\\\" + out.substr(8);
    else if (out.rfind("\\\\?\\", 0) == 0)
        out = out.substr(4);
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return out;
}
} // namespace Morvex
