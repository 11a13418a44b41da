// The interface locale on Linux.
//
// LocalizePlatform::GetSystemLocaleName: getenv of LC_ALL, LC_MESSAGES and LANG.

#include "LocalizePlatform.h"

#include <cstdlib>

namespace Morvex
{
// The interface language of a Linux session is the message locale: LC_ALL overrides LC_MESSAGES,
// which overrides LANG, as the C library resolves them for messages.
StrView LocalizePlatform::GetSystemLocaleName()
{
    static const char* const kVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* variable : kVariables)
    {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != 0)
            return StrView(value);
    }
    return StrView();
}
} // namespace Morvex
