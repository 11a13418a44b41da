#pragma once
// The archive checks run the build machine's own tools (Python's zipfile, unzip), also for the
// Windows build, whose tests run under Wine on that same machine: Wine starts a Linux program
// given by its path on the Z: drive, and that program takes Linux paths.

#include <string>
#include <vector>

namespace Morvex::Test
{
// The argv that starts the build machine's program `name` (from /usr/bin).
std::vector<std::string> HostProgram(const std::string& name);
// `path` as the build machine's programs name it; the path itself on Linux.
std::string HostPath(const std::string& path);
} // namespace Morvex::Test
