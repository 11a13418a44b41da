// The build machine's tools are this machine's.

#include "ZipTestHost.h"

namespace Morvex::Test
{
std::vector<std::string> HostProgram(const std::string& name)
{
    return {"/usr/bin/" + name};
}

std::string HostPath(const std::string& path)
{
    return path;
}
} // namespace Morvex::Test
