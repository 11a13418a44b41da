// The process's command line on Windows.
//
// Engine call -> Windows call:
//   CommandLine::SetFromProcess -> GetCommandLineW, converted to UTF-8 (WideCharToMultiByte), then
//                                  split by CommandLine::Set

#include "Core/CommandLine.h"
#include "Core/NativeFile_Windows.h"

namespace Morvex
{
void CommandLine::SetFromProcess(int, const char* const*)
{
    // The C runtime's argv follows its own quoting rules; the engine's switches are defined on the
    // text the system keeps, so that text is split here instead.
    const wchar_t* line = ::GetCommandLineW();
    const std::string text = line != nullptr ? WideToUtf8(line) : std::string();
    Set(String(StrView(text.data(), static_cast<uint32>(text.size()))));
}
} // namespace Morvex
