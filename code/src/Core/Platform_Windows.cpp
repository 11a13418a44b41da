// Windows side of the platform module.
//
// Platform_PreInit: timeBeginPeriod(1) and CoInitialize for the main thread (after the standard
// streams' repair); Platform_Shutdown: CoUninitialize and timeEndPeriod(1), each only when its
// start-up call succeeded.
// Local application data folder: SHGetKnownFolderPath(FOLDERID_LocalAppData) + GetLongPathNameW,
// CoTaskMemFree; UTF-8 with '/'.
// Platform_GetTempFolder: GetTempPathW (TMP, TEMP, USERPROFILE, then the Windows folder).
// Platform_CreateTempFile: GetTempFileNameW(prefix "morvextmp", unique 0), which creates the file; in
// the working directory CreateFileW(CREATE_NEW) of a name drawn from BCryptGenRandom.
// GetRegistryValue: RegGetValueW(RRF_RT_REG_SZ | RRF_RT_REG_DWORD), FormatMessageW for errors.
// OS version: GetVersionExA, the registry's ProductName, DisplayVersion and UBR under
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion.
// Processor counts: GetLogicalProcessorInformationEx(RelationAll).
// User name: GetUserNameW; computer name: GetComputerNameExW(ComputerNameDnsFullyQualified).
// Platform_GetProcessId: GetCurrentProcessId.
// Platform_GetBuildId: the CodeView record (RSDS) of the executable's PE debug directory, as
// GetModuleHandleW(null) maps it: its GUID and age in hex.

#include "Core/Assert.h"
#include "Core/Log.h"
#include "Core/NativeFile_Windows.h"
#include "Core/Platform.h"
#include "Core/StandardStreams.h"
#include "PlatformInternal.h"

#include <bcrypt.h>
#include <mmsystem.h>
#include <objbase.h>
#include <shlobj.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace Morvex
{
namespace
{
FilePath GLocalAppDataFolder;
OSVersion GOSVersion;
int32 GCoreCount = 0;
int32 GLogicalProcessorCount = 0;
int32 GPackageCount = 0;
int32 GGroupCount = 0;
String GUserName;
char GComputerName[256] = {};
bool GTimerPeriodSet = false;
bool GComInitialised = false;

// Copies UTF-8 into a fixed buffer of `capacity` bytes, cut on a sequence boundary, NUL-terminated.
void CopyUtf8(char* out, size_t capacity, const std::string& text)
{
    size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

// A folder the system gave back, in the engine's form: UTF-8, '/' only, one trailing '/' removed
// unless it ends a root ("C:/", "//").
bool FolderFromSystem(const wchar_t* path, FilePath& out)
{
    const std::string text = FromWindowsPath(path);
    if (!out.TryAssign(StrView(text.c_str())))
        return false;
    const uint32 length = out.length();
    if (length > 1 && out[length - 1] == '/' && out[length - 2] != '/' && out[length - 2] != ':')
        out.Truncate(length - 1);
    return true;
}

void ReadLocalAppDataFolder()
{
    GLocalAppDataFolder.Clear();
    PWSTR known = nullptr;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known)) || known == nullptr)
    {
        ::CoTaskMemFree(known);
        return;
    }
    // The long form, so that a folder named in 8.3 form still reads as the user knows it.
    std::wstring longPath(32768, L'\0');
    const DWORD length = ::GetLongPathNameW(known, longPath.data(), static_cast<DWORD>(longPath.size()));
    if (length > 0 && length < longPath.size())
        longPath.resize(length);
    else
        longPath = known;
    ::CoTaskMemFree(known);
    if (!FolderFromSystem(longPath.c_str(), GLocalAppDataFolder))
        GLocalAppDataFolder.Clear();
}

HKEY RootKey(RegistryRoot root)
{
    return root == RegistryRoot::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

std::string SystemMessage(DWORD code)
{
    wchar_t message[1024] = {};
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                    0, message, 1024, nullptr);
    // The system's texts end with a line break.
    while (length > 0 &&
           (message[length - 1] == L'\r' || message[length - 1] == L'\n' || message[length - 1] == L' '))
        --length;
    return WideToUtf8(message, static_cast<int>(length));
}

void AppendRegistryText(StaticString<256>& description, const char16_t* name, const char* separator)
{
    String value;
    if (GetRegistryValue(RegistryRoot::kLocalMachine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                         name, value))
    {
        description.Append(value.c_str());
        description.Append(separator);
    }
}

void ReadOSVersion()
{
    GOSVersion = OSVersion();
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof(info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Without a manifest that names newer systems it reports 6.2; the registry's text says the rest.
    if (::GetVersionExA(&info))
#pragma GCC diagnostic pop
    {
        GOSVersion.major = info.dwMajorVersion;
        GOSVersion.minor = info.dwMinorVersion;
        GOSVersion.build = info.dwBuildNumber;
    }
    StaticString<256> description;
    AppendRegistryText(description, u"ProductName", " ");
    AppendRegistryText(description, u"DisplayVersion", " ");
    description.AppendFormat("(%u.%u.%u", GOSVersion.major, GOSVersion.minor, GOSVersion.build);
    String ubr;
    if (GetRegistryValue(RegistryRoot::kLocalMachine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                         u"UBR", ubr))
        description.AppendFormat(".%s", ubr.c_str());
    description.Append(')');
    CopyUtf8(GOSVersion.description, sizeof(GOSVersion.description), description.c_str());
}

void ReadProcessorCounts()
{
    DWORD size = 0;
    ::GetLogicalProcessorInformationEx(RelationAll, nullptr, &size);
    if (size == 0)
        return;
    std::vector<unsigned char> buffer(size);
    auto* first = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
    if (!::GetLogicalProcessorInformationEx(RelationAll, first, &size))
        return;
    int32 cores = 0, logical = 0, packages = 0, groups = 0;
    for (DWORD offset = 0; offset + sizeof(LOGICAL_PROCESSOR_RELATIONSHIP) + sizeof(DWORD) <= size;)
    {
        const auto* entry =
            reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + offset);
        if (entry->Size == 0 || offset + entry->Size > size)
            break;
        switch (entry->Relationship)
        {
        case RelationProcessorCore:
            ++cores;
            for (WORD g = 0; g < entry->Processor.GroupCount; ++g)
                logical += std::popcount(static_cast<uint64>(entry->Processor.GroupMask[g].Mask));
            break;
        case RelationProcessorPackage:
            ++packages;
            break;
        case RelationGroup:
            // One entry describes every group: a machine of more than 64 processors has several.
            groups += entry->Group.ActiveGroupCount;
            break;
        default:
            break;
        }
        offset += entry->Size;
    }
    GCoreCount = cores;
    GLogicalProcessorCount = logical;
    GPackageCount = packages;
    GGroupCount = groups;
}

void ReadUserName()
{
    GUserName.Clear();
    wchar_t name[257] = {};
    DWORD length = 257;
    if (::GetUserNameW(name, &length))
        GUserName.Assign(WideToUtf8(name).c_str());
}

// Six characters of [A-Za-z0-9] from the system's random source: a name nobody can guess ahead.
bool RandomName(char (&out)[7])
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return false;
    for (int i = 0; i < 6; ++i)
        out[i] = kAlphabet[bytes[i] % 62];
    out[6] = 0;
    return true;
}
} // namespace

void Platform_PreInit()
{
    // The kernel is built before main; whatever it opens must not take a closed stream's place.
    Platform_ReopenClosedStandardStreams();
    GTimerPeriodSet = ::timeBeginPeriod(1) == TIMERR_NOERROR;
    // S_FALSE (already initialised on this thread) must be balanced too; a thread already in another
    // apartment model keeps it, and then there is nothing to undo.
    const HRESULT com = ::CoInitialize(nullptr);
    GComInitialised = com == S_OK || com == S_FALSE;
}

void Platform_PostInit_Native()
{
    ReadProcessorCounts();
    ReadLocalAppDataFolder();
    ReadOSVersion();
    ReadUserName();
}

void Platform_Shutdown()
{
    if (GComInitialised)
        ::CoUninitialize();
    GComInitialised = false;
    if (GTimerPeriodSet)
        ::timeEndPeriod(1);
    GTimerPeriodSet = false;
}

const FilePath& Platform_GetLocalAppDataFolder()
{
    return GLocalAppDataFolder;
}

FilePath Platform_GetTempFolder()
{
    wchar_t path[MAX_PATH + 2] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 2, path);
    FilePath folder;
    if (length == 0 || length > MAX_PATH + 1 || !FolderFromSystem(path, folder))
        folder.Clear();
    return folder;
}

FilePath Platform_CreateTempFile(bool inWorkingDirectory)
{
    FilePath path;
    if (!inWorkingDirectory)
    {
        // UTF-16 throughout, so that a temporary folder named in any language works whatever the
        // ANSI code page; the system creates the file under a name of its own choosing.
        wchar_t folder[MAX_PATH + 2] = {};
        const DWORD length = ::GetTempPathW(MAX_PATH + 2, folder);
        if (length == 0 || length > MAX_PATH + 1)
            return FilePath();
        wchar_t name[MAX_PATH] = {};
        if (::GetTempFileNameW(folder, L"morvextmp", 0, name) == 0)
            return FilePath();
        if (!path.TryAssign(StrView(FromWindowsPath(name).c_str())))
        {
            ::DeleteFileW(name);
            return FilePath();
        }
        return path;
    }
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        char random[7];
        if (!RandomName(random))
            return FilePath();
        path.Assign("morvextmp_");
        path.Append(random);
        path.Append(".tmp");
        std::wstring wide;
        if (!ToWindowsPath(StrView(path.c_str()), wide))
            return FilePath();
        // CREATE_NEW fails on any existing name, a planted link included: the file is ours alone.
        const ScopedFileHandle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file)
            return path;
        if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS)
            return FilePath();
    }
    return FilePath();
}

bool GetRegistryValue(RegistryRoot root, const char16_t* subKey, const char16_t* valueName, String& out)
{
    MX_ASSERT(subKey);
    MX_ASSERT(valueName);
    if (subKey == nullptr || valueName == nullptr)
        return false;
    const auto* key = reinterpret_cast<const wchar_t*>(subKey);
    const auto* value = reinterpret_cast<const wchar_t*>(valueName);
    constexpr DWORD kTypes = RRF_RT_REG_SZ | RRF_RT_REG_DWORD;
    DWORD type = 0;
    DWORD size = 0;
    if (::RegGetValueW(RootKey(root), key, value, kTypes, &type, nullptr, &size) != ERROR_SUCCESS)
        return false;
    // Room for a terminator of our own: a value may change between the two calls.
    std::vector<unsigned char> data(size + sizeof(wchar_t) * 2, 0);
    DWORD read = size;
    const LONG status = ::RegGetValueW(RootKey(root), key, value, kTypes, &type, data.data(), &read);
    if (status != ERROR_SUCCESS)
    {
        MX_LOG_ERROR("GetRegistryValue: failed to get value for '%s\\%s': %s (%u)", WideToUtf8(key).c_str(),
                     WideToUtf8(value).c_str(), SystemMessage(static_cast<DWORD>(status)).c_str(),
                     static_cast<unsigned>(status));
        return false;
    }
    if (type == REG_SZ)
    {
        const auto* text = reinterpret_cast<const wchar_t*>(data.data());
        out.Assign(WideToUtf8(text, static_cast<int>(wcsnlen(text, read / sizeof(wchar_t)))).c_str());
        return true;
    }
    if (type == REG_DWORD && read >= sizeof(DWORD))
    {
        DWORD number = 0;
        std::memcpy(&number, data.data(), sizeof(number));
        char text[16];
        std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(number));
        out.Assign(text);
        return true;
    }
    MX_LOG_ERROR("GetRegistryValue: unknown value type '%s\\%s': %u", WideToUtf8(key).c_str(),
                 WideToUtf8(value).c_str(), static_cast<unsigned>(type));
    return false;
}

const OSVersion& Platform_GetOSVersion()
{
    return GOSVersion;
}

const char* Platform_GetComputerName()
{
    wchar_t name[256] = {};
    DWORD length = 256;
    if (::GetComputerNameExW(ComputerNameDnsFullyQualified, name, &length))
        CopyUtf8(GComputerName, sizeof(GComputerName), WideToUtf8(name));
    else
        GComputerName[0] = 0;
    return GComputerName;
}

const char* Platform_GetUserName()
{
    return GUserName.c_str();
}

int32 Platform_GetCoreCount()
{
    return GCoreCount;
}

int32 Platform_GetLogicalProcessorCount()
{
    return GLogicalProcessorCount;
}

int32 Platform_GetProcessorPackageCount()
{
    return GPackageCount;
}

int32 Platform_GetProcessorGroupCount()
{
    return GGroupCount;
}

uint32 Platform_GetProcessId()
{
    return static_cast<uint32>(::GetCurrentProcessId());
}

StaticString<132> Platform_GetBuildId()
{
    StaticString<132> id;
    // The loader has mapped the whole image, headers included, at the module handle.
    const auto* base = reinterpret_cast<const unsigned char*>(::GetModuleHandleW(nullptr));
    if (base == nullptr)
        return id;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE)
        return id;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DEBUG)
        return id;
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    const DWORD count = directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY);
    if (directory.VirtualAddress == 0 || nt->OptionalHeader.SizeOfImage < directory.VirtualAddress ||
        count > (nt->OptionalHeader.SizeOfImage - directory.VirtualAddress) / sizeof(IMAGE_DEBUG_DIRECTORY))
        return id;
    const auto* entries = reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(base + directory.VirtualAddress);
    for (DWORD i = 0; i < count; ++i)
    {
        const IMAGE_DEBUG_DIRECTORY& entry = entries[i];
        // "RSDS", a GUID and an age, then the symbol file's name.
        constexpr DWORD kRecordSize = 4 + 16 + 4;
        if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.AddressOfRawData == 0 ||
            entry.SizeOfData < kRecordSize ||
            entry.AddressOfRawData > nt->OptionalHeader.SizeOfImage - kRecordSize)
            continue;
        const unsigned char* record = base + entry.AddressOfRawData;
        if (std::memcmp(record, "RSDS", 4) != 0)
            continue;
        GUID guid;
        DWORD age;
        std::memcpy(&guid, record + 4, sizeof(guid));
        std::memcpy(&age, record + 20, sizeof(age));
        // The GUID as the symbol servers spell it, then the age.
        id.AppendFormat("%08lx%04x%04x", static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3);
        for (unsigned char byte : guid.Data4)
            id.AppendFormat("%02x", byte);
        id.AppendFormat("%lx", static_cast<unsigned long>(age));
        break;
    }
    return id;
}
} // namespace Morvex
