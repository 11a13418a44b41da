#pragma once
// What the reporter's in-process suites need to know or do differently per system.

#include <string>

namespace Morvex::Test
{
// The environment variable the system takes the temporary folder from: TMPDIR on POSIX, TMP on
// Windows.
extern const char* const kTempFolderVariable;
// What the file system allows: names that differ only in case are two files (not on Windows); a
// name may hold '"' (not on Windows); files carry POSIX permission bits (not on Windows).
extern const bool kCaseSensitiveFileNames;
extern const bool kQuotesInFileNames;
extern const bool kPosixFileModes;

// An archive's entries as "name<TAB>size<TAB>method<TAB>crc" lines, read by a reader this project
// did not write, which also checks every entry's CRC: Python's zipfile on Linux; on Windows, where
// a Linux program started under the emulator gives back no exit code, minizip's unzip. An archive
// that does not read gives an empty listing and the reason in `error`.
std::string ListZipEntries(const std::string& path, std::string& error);

// A port on 127.0.0.1 that nobody listens on (bound a moment ago and let go); 0 when none was found.
int ClosedLoopbackPort();

// A TCP listener on 127.0.0.1 whose connections complete in the system's backlog and are never
// served; Port() is 0 when it could not be made. Closed with the object.
class SilentLoopbackListener
{
public:
    SilentLoopbackListener();
    ~SilentLoopbackListener();
    SilentLoopbackListener(const SilentLoopbackListener&) = delete;
    SilentLoopbackListener& operator=(const SilentLoopbackListener&) = delete;
    int Port() const { return m_port; }

private:
    long long m_socket = -1; // the system's socket: a descriptor, or a SOCKET on Windows
    int m_port = 0;
};
} // namespace Morvex::Test
