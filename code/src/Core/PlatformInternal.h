#pragma once
// Hooks between the portable platform module (Platform.cpp) and its per-system part
// (Platform_Linux.cpp, Platform_Windows.cpp), which implements them with the platform functions of
// Core/Platform.h. Not for other modules.

#include "Core/StaticString.h"

namespace Morvex
{
// Fills the OS facts, the local application data folder, the user name and the processor counts.
// Called once, by Platform_PostInit on the main thread, before any of their queries is answered.
void Platform_PostInit_Native();
// A new, empty file made exclusively in the temporary folder (or, with inWorkingDirectory, as
// "morvextmp_XXXXXX.tmp" in the working directory); empty when it cannot be. Linux: mode 0600;
// Windows: the folder's permissions, the system's name in the temporary folder (GetTempFileNameW).
FilePath Platform_CreateTempFile(bool inWorkingDirectory);
} // namespace Morvex
