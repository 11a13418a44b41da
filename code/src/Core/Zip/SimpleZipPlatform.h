#pragma once
// The file functions the zip writer hands to minizip, one implementation per platform.

#include "Core/NativeFile.h"

#include <minizip/ioapi.h>

namespace Morvex
{
// With a file, minizip's open writes to a duplicate of its handle (whatever name it is given)
// instead of opening a file by name; the caller keeps its own handle. `file` must stay valid for as
// long as the functions are used.
void SimpleZip_FillFileFunctions(zlib_filefunc64_def* functions, const NativeFileHandle* file = nullptr);
} // namespace Morvex
