#pragma once
// Seam between the string tables (Localize.cpp) and the operating system's interface language.
// Implemented once per platform (Localize_Linux.cpp, Localize_Windows.cpp); used only by Localize.cpp.

#include "Core/StrView.h"

namespace Morvex
{
namespace LocalizePlatform
{
// The session's interface locale as the system names it ("de_DE.UTF-8"), or an empty view when the
// system names none. Windows: the user's default locale, its "ll-Script-RR" name written "ll_RR"
// (valid until the calling thread asks again). The view stays valid until the process's environment
// changes; the text is the
// system's and untrusted (any length, any bytes). Any thread that does not change the environment at
// the same time; allocates nothing.
StrView GetSystemLocaleName();
} // namespace LocalizePlatform
} // namespace Morvex
