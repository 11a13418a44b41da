// The build machine's tools are this machine's.

#include "ZipTestHost.h"

namespace Morvex::Test
{
ProcessResult RunHostProgram(const std::vector<std::string>& argv)
{
    std::vector<std::string> command = argv;
    command[0] = "/usr/bin/" + command[0];
    return RunProcess(command);
}

std::string HostPath(const std::string& path)
{
    return path;
}
} // namespace Morvex::Test
