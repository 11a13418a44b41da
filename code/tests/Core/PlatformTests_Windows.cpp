// Platform services on Windows: the known folders, the registry, temporary files in a folder named
// in any language, and the system facts, each checked against the system's own answer.

#include "Core/NativeFile_Windows.h"
#include "Core/Platform.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

using namespace Morvex;

namespace
{
void PostInitOnce()
{
    if (!Platform_IsPostInited())
        Platform_PostInit();
}

std::wstring Wide(const std::string& text)
{
    std::wstring out;
    EXPECT_TRUE(Utf8ToWide(StrView(text.c_str()), out)) << text;
    return out;
}

bool IsEmptyFile(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    std::wstring wide;
    if (!ToWindowsPath(StrView(path.c_str()), wide) ||
        !::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
        return false;
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && data.nFileSizeLow == 0 &&
           data.nFileSizeHigh == 0;
}

// A value under HKEY_CURRENT_USER\Software\Morvex-test for the life of the object; the key goes with it.
class ScopedRegistryKey
{
public:
    static constexpr const wchar_t* kPath = L"Software\\Morvex-test";
    ScopedRegistryKey()
    {
        m_ok = ::RegCreateKeyExW(HKEY_CURRENT_USER, kPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key,
                                 nullptr) == ERROR_SUCCESS;
    }
    ~ScopedRegistryKey()
    {
        if (m_ok)
            ::RegCloseKey(m_key);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kPath);
        ::RegDeleteKeyW(HKEY_CURRENT_USER, kPath);
    }
    bool Set(const wchar_t* name, DWORD type, const void* data, DWORD size)
    {
        return m_ok &&
               ::RegSetValueExW(m_key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    }

private:
    HKEY m_key = nullptr;
    bool m_ok = false;
};
} // namespace

// The per-user folder is the known folder LocalAppData (what %LOCALAPPDATA% names), in the program's
// form: UTF-8 with '/', no trailing separator; the user data folder lies under it.
TEST(PlatformWindows, UserDataFolderIsUnderLocalAppData)
{
    PostInitOnce();
    const std::string folder = Platform_GetLocalAppDataFolder().c_str();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.find('\\'), std::string::npos) << folder;
    EXPECT_NE(folder.back(), '/') << folder;
    wchar_t variable[32768] = {};
    if (::GetEnvironmentVariableW(L"LOCALAPPDATA", variable, 32768) > 0)
    {
        wchar_t longForm[32768] = {};
        const DWORD n = ::GetLongPathNameW(variable, longForm, 32768);
        EXPECT_EQ(folder, FromWindowsPath(n > 0 && n < 32768 ? longForm : variable));
    }
    Platform_SetApplicationName("Morvex Crash Reporter");
    EXPECT_EQ(std::string(Platform_GetUserDataFolder().c_str()), folder + "/Morvex/Morvex Crash Reporter");
}

// A REG_DWORD reads as its decimal text, a REG_SZ as UTF-8; a missing value and a type outside the
// two answer false quietly and leave the text alone.
TEST(PlatformWindows, RegistryValuesReadAsText)
{
    ScopedRegistryKey key;
    const DWORD ubr = 2364;
    ASSERT_TRUE(key.Set(L"UBR", REG_DWORD, &ubr, sizeof(ubr)));
    const std::wstring name = L"Fen\u00eatre \u540d\u524d";
    ASSERT_TRUE(key.Set(L"ProductName", REG_SZ, name.c_str(), static_cast<DWORD>((name.size() + 1) * 2)));
    const unsigned char binary[3] = {1, 2, 3};
    ASSERT_TRUE(key.Set(L"Blob", REG_BINARY, binary, sizeof(binary)));

    Morvex::Test::CapturingSink sink;
    String out;
    ASSERT_TRUE(GetRegistryValue(RegistryRoot::kCurrentUser, u"Software\\Morvex-test", u"UBR", out));
    EXPECT_STREQ(out.c_str(), "2364");
    ASSERT_TRUE(GetRegistryValue(RegistryRoot::kCurrentUser, u"Software\\Morvex-test", u"ProductName", out));
    EXPECT_STREQ(out.c_str(), "Fen\xc3\xaatre \xe5\x90\x8d\xe5\x89\x8d");

    out.Assign("unchanged");
    EXPECT_FALSE(GetRegistryValue(RegistryRoot::kCurrentUser, u"Software\\Morvex-test", u"Missing", out));
    EXPECT_FALSE(GetRegistryValue(RegistryRoot::kCurrentUser, u"Software\\Morvex-test", u"Blob", out));
    EXPECT_FALSE(GetRegistryValue(RegistryRoot::kLocalMachine, u"Software\\Morvex-test", u"UBR", out));
    EXPECT_STREQ(out.c_str(), "unchanged");
    EXPECT_FALSE(sink.Contains(Log::Error, "GetRegistryValue")) << "missing values are silent";
}

// A temporary folder whose name the ANSI code page cannot show: the file is still made there, by the
// system, and its path comes back whole (before, the ANSI calls lost such a user's reports).
TEST(PlatformWindows, TempFileInAFolderNamedInAnyLanguage)
{
    Morvex::Test::TempDir tmp;
    const std::string folder = tmp.Join("tmp-\xc3\xbc\xc3\xaf-\xe5\x90\x8d\xe5\x89\x8d-\xd0\xb6");
    ASSERT_TRUE(::CreateDirectoryW(Wide(folder).c_str(), nullptr));
    Morvex::Test::ScopedEnvironment variable("TMP", folder);
    EXPECT_EQ(std::string(Platform_GetTempFolder().c_str()), folder);
    const FilePath a = Platform_GetTempFileName();
    const FilePath b = Platform_GetTempFileName();
    ASSERT_FALSE(a.empty());
    EXPECT_NE(std::string(a.c_str()), std::string(b.c_str()));
    for (const FilePath* p : {&a, &b})
    {
        const std::string path = p->c_str();
        EXPECT_EQ(path.rfind(folder + "/mor", 0), 0u) << path;
        EXPECT_TRUE(IsEmptyFile(path)) << path;
    }
}

// No usable temporary folder: a file in the working directory, created by the call under a name
// nobody can guess (before, a fixed-pattern name was handed out and nothing was created).
TEST(PlatformWindows, TempFileFallsBackToTheWorkingDirectory)
{
    Morvex::Test::TempDir tmp;
    wchar_t saved[32768] = {};
    ASSERT_GT(::GetCurrentDirectoryW(32768, saved), 0u);
    ASSERT_TRUE(::SetCurrentDirectoryW(Wide(tmp.Path()).c_str()));
    FilePath first;
    FilePath second;
    {
        Morvex::Test::ScopedEnvironment variable("TMP", tmp.Join("missing"));
        first = Platform_GetTempFileName();
        second = Platform_GetTempFileName();
    }
    ASSERT_TRUE(::SetCurrentDirectoryW(saved));
    const std::regex pattern("morvextmp_[A-Za-z0-9]{6}\\.tmp");
    EXPECT_TRUE(std::regex_match(std::string(first.c_str()), pattern)) << first.c_str();
    EXPECT_TRUE(std::regex_match(std::string(second.c_str()), pattern)) << second.c_str();
    EXPECT_NE(std::string(first.c_str()), std::string(second.c_str()));
    EXPECT_TRUE(IsEmptyFile(tmp.Join(first.c_str()))) << "the file is created by the call";
}

TEST(PlatformWindows, SystemFacts)
{
    PostInitOnce();
    EXPECT_EQ(Platform_GetProcessId(), static_cast<uint32>(::GetCurrentProcessId()));
    EXPECT_GT(Platform_GetLogicalProcessorCount(), 0);
    EXPECT_GT(Platform_GetCoreCount(), 0);
    EXPECT_LE(Platform_GetCoreCount(), Platform_GetLogicalProcessorCount());
    EXPECT_GE(Platform_GetProcessorPackageCount(), 1);
    EXPECT_GE(Platform_GetProcessorGroupCount(), 1);

    wchar_t user[257] = {};
    DWORD length = 257;
    ASSERT_TRUE(::GetUserNameW(user, &length));
    EXPECT_EQ(std::string(Platform_GetUserName()), WideToUtf8(user));
    EXPECT_GT(std::strlen(Platform_GetComputerName()), 0u);

    // "<ProductName> [<DisplayVersion> ](<major>.<minor>.<build>[.<UBR>])".
    const OSVersion& version = Platform_GetOSVersion();
    const std::string description = version.description;
    EXPECT_GE(version.major, 5u);
    const std::string numbers = "(" + std::to_string(version.major) + "." + std::to_string(version.minor) +
                                "." + std::to_string(version.build);
    EXPECT_NE(description.find(numbers), std::string::npos) << description;
    EXPECT_EQ(description.back(), ')') << description;
    String product;
    if (GetRegistryValue(RegistryRoot::kLocalMachine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                         u"ProductName", product))
    {
        EXPECT_EQ(description.rfind(std::string(product.c_str()) + " ", 0), 0u) << description;
    }

    // The toolchain has the linker write a CodeView record into every program: the build id is its
    // GUID and age in lower-case hex, the same on every call.
    const std::string id = Platform_GetBuildId().c_str();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{33,40}"))) << id;
    EXPECT_EQ(std::string(Platform_GetBuildId().c_str()), id);
}
