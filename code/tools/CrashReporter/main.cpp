/*
 * Entry point: passes its arguments and CrashReporterEntry to RunApplication and returns its
 * result.
 */
#include "CrashReporter.h"

#include "Core/PlatformApplication.h"
#include "Core/StandardStreams.h"

int main(int argc, char** argv)
{
    Morvex::Platform_ReopenClosedStandardStreams();
    return Morvex::RunApplication(argc, argv, &Morvex::CrashReporterEntry);
}
