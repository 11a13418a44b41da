#pragma once
// What the reporter's in-process suites need to know or do differently per system.

#include <string>

namespace Morvex::Test
{
// The environment variable the system takes the temporary folder from: TMPDIR on POSIX, TMP on
// Windows.
extern const char* const kTempFolderVariable;

// An archive's entries as "name<TAB>size<TAB>method<TAB>crc" lines, read by a reader this project
// did not write, which also checks every entry's CRC: Python's zipfile on Linux; on Windows, where
// a Linux program started under the emulator gives back no exit code, minizip's unzip. An archive
// that does not read gives an empty listing and the reason in `error`.
std::string ListZipEntries(const std::string& path, std::string& error);
} // namespace Morvex::Test
