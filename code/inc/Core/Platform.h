#pragma once
// Platform services: application identity, start-up and shutdown hooks of the kernel, per-user
// folders and operating-system facts.
//
// Start-up, shutdown and the setters run on the main thread before other threads exist. The
// queries read state that no longer changes, except the user data folder (cached on first use)
// and the computer name (refreshed on each call); neither is locked.
//
// This header is itself a platform seam: the application identity, the post-initialisation state
// and the user data folder are shared (Platform.cpp); the rest is implemented once per platform
// (Platform_Linux.cpp, Platform_Windows.cpp), with the internal hooks of PlatformInternal.h between the two
// parts.

#include "Core/StaticString.h"
#include "Core/String.h"
#include "Core/Types.h"

namespace Morvex
{
// Kernel construction (before main): the standard streams' repair, then Linux: SIGPIPE ignored;
// Windows: a 1 ms timer resolution and COM for the calling thread. Needs no other part of the engine.
void Platform_PreInit();
// Kernel post-initialisation: asserts "!GPostInited", reads processor counts, folders, OS facts.
void Platform_PostInit();
// True once Platform_PostInit has run.
bool Platform_IsPostInited();
// Kernel destruction: undoes what Platform_PreInit set up; the queries still answer afterwards.
void Platform_Shutdown();

// Keeps at most 127 bytes of name (null counts as empty). Set it before the first call of
// Platform_GetUserDataFolder, which caches a folder built from it.
void Platform_SetApplicationName(const char* name);
// "UNKNOWN_APPLICATION" until set.
const char* Platform_GetApplicationName();
void Platform_SetApplicationKind(uint32 kind);
uint32 Platform_GetApplicationKind();
// Kind 0: the network start-up shows its failure message only then; the HTTP client tests it too.
bool Platform_IsDefaultApplicationKind();
// Kinds 1 and 2: the network start-up does extra work for them.
bool Platform_IsApplicationKind1Or2();

// The local application data folder read at post-initialisation, no trailing '/' (but "C:/" keeps
// its own). Linux: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share. Windows: the
// known folder LocalAppData (%LOCALAPPDATA%) in its long form, '/' between components. Empty when it
// cannot be resolved.
const FilePath& Platform_GetLocalAppDataFolder();
// Asserts "GPostInited". <local application data>/Morvex/<application name>, computed on first use
// and cached for the rest of the process (relative to the working directory when the local
// application data folder is empty). Does not create the folder.
const FilePath& Platform_GetUserDataFolder();

// The folder for temporary files. Linux: $TMPDIR when set, else /tmp. Windows: the system's
// (GetTempPathW: %TMP%, %TEMP%, the user profile, then the Windows folder), '/' between components,
// no trailing '/'; empty when the system has none.
FilePath Platform_GetTempFolder();

// A new, empty, uniquely named file in the temporary folder; the caller owns (and deletes) it.
// Linux: mode 0600, named "morvextmpXXXXXX". Windows: made by the system (GetTempFileNameW), which
// keeps three letters of the prefix: "morXXXX.tmp"; only the user reaches it through the folder's
// permissions. When it cannot be created there, a file is made in the working directory
// ("morvextmp_XXXXXX.tmp", six random letters or digits). Every such file is created exclusively,
// never through a symbolic link. Empty when neither place takes one. Any folder name works, whatever
// its language (UTF-8 inside, UTF-16 at the system).
FilePath Platform_GetTempFileName();

// Roots of the Windows registry. Linux has no registry: every lookup answers false.
enum class RegistryRoot : uint32
{
    kLocalMachine,
    kCurrentUser,
};
// Asserts "subKey" and "valueName" (non-null). Windows: a REG_SZ value as UTF-8, a REG_DWORD as its
// decimal text; a missing value is silent, a read error or another type is logged at Error. Returns
// false, leaving `out` untouched, when the value cannot be read.
bool GetRegistryValue(RegistryRoot root, const char16_t* subKey, const char16_t* valueName, String& out);

struct OSVersion
{
    uint32 major = 0;
    uint32 minor = 0;
    uint32 build = 0;
    // At most 127 bytes; what could not be read is left out. Linux: "<distribution name> (<kernel
    // release>)"; Windows: "<ProductName> <DisplayVersion> (<major>.<minor>.<build>.<UBR>)" from
    // GetVersionExA (6.2 for a program whose manifest names no newer system) and the registry.
    char description[128] = {};
};
const OSVersion& Platform_GetOSVersion();

// The host name (Windows: the fully qualified DNS name), at most 255 bytes; rewritten on each call
// (not thread-safe).
const char* Platform_GetComputerName();
// The account name of the effective user; empty when it cannot be resolved.
const char* Platform_GetUserName();

// Counters read at post-initialisation; 0 when the system could not tell. Linux has no processor
// groups: it reports one group per 64 logical processors, the shape Windows would have.
int32 Platform_GetCoreCount();
int32 Platform_GetLogicalProcessorCount();
int32 Platform_GetProcessorPackageCount();
int32 Platform_GetProcessorGroupCount();

// The calling process's system id. Any thread.
uint32 Platform_GetProcessId();

// The build id the linker stamped into the running executable, in lower-case hex (at most 64 bytes);
// empty when it carries none. Linux: the GNU build-id note; Windows: the CodeView record of the PE
// debug directory, its GUID (as symbol servers spell it) followed by its age. It tells two builds of the same
// version apart, and names the symbols that belong to a binary.
StaticString<132> Platform_GetBuildId();
} // namespace Morvex
