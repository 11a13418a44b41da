#pragma once
// The archive checks run the build machine's own tools (Python's zipfile, unzip), also for the
// Windows build, whose tests run under Wine on that same machine.

#include "TestSupport.h"

#include <string>
#include <vector>

namespace Morvex::Test
{
// Runs the build machine's program /usr/bin/<argv[0]> with the other arguments, which are passed
// as they are (paths among them go through HostPath first), and waits for its result.
ProcessResult RunHostProgram(const std::vector<std::string>& argv);
// `path` as the build machine's programs name it; the path itself on Linux.
std::string HostPath(const std::string& path);
} // namespace Morvex::Test
