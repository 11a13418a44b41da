// The interface locale on Windows.
//
// LocalizePlatform::GetSystemLocaleName: GetUserDefaultLocaleName, its BCP 47 name ("de-DE",
// "zh-Hans-CN") written the way the Linux locale names are ("de_DE", "zh_CN").

#include "LocalizePlatform.h"

#include "Core/NativeFile_Windows.h"

namespace Morvex
{
namespace
{
bool IsAsciiLetter(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// One subtag of a BCP 47 name, [begin, end).
struct Subtag
{
    const wchar_t* begin;
    const wchar_t* end;
    size_t Length() const { return static_cast<size_t>(end - begin); }
    bool Is(const wchar_t* text) const
    {
        size_t i = 0;
        for (; text[i] != 0; ++i)
            if (begin + i >= end || (begin[i] | 0x20) != (text[i] | 0x20))
                return false;
        return begin + i == end;
    }
};
} // namespace

// "language[-Script][-REGION][-...]" becomes "language_REGION": the shared part reads a language and
// a territory. The script only tells Chinese apart where no region is given (a user who picked
// "Chinese (Simplified)" alone): Hans counts as CN and Hant as TW, the forms the tables ship in.
StrView LocalizePlatform::GetSystemLocaleName()
{
    // Per thread, so that two threads asking at once never write into the text the other returns.
    thread_local char text[LOCALE_NAME_MAX_LENGTH + 1];
    wchar_t wide[LOCALE_NAME_MAX_LENGTH] = {};
    if (::GetUserDefaultLocaleName(wide, LOCALE_NAME_MAX_LENGTH) <= 1)
        return StrView();
    Subtag tags[8] = {};
    uint32 count = 0;
    const wchar_t* p = wide;
    while (*p != 0 && count < 8)
    {
        const wchar_t* start = p;
        while (*p != 0 && *p != L'-' && *p != L'_')
            ++p;
        tags[count++] = Subtag{start, p};
        if (*p != 0)
            ++p;
    }
    const Subtag& language = tags[0];
    if (language.Length() < 2 || language.Length() > 3)
        return StrView();
    const Subtag* region = nullptr;
    const Subtag* script = nullptr;
    for (uint32 i = 1; i < count && region == nullptr; ++i)
    {
        if (tags[i].Length() == 4 && script == nullptr)
            script = &tags[i];
        else if (tags[i].Length() == 2 || tags[i].Length() == 3)
            region = &tags[i];
        else
            break;
    }
    const wchar_t* regionText = nullptr;
    if (region == nullptr && script != nullptr && language.Is(L"zh"))
        regionText = script->Is(L"Hans") ? L"CN" : script->Is(L"Hant") ? L"TW" : nullptr;
    uint32 length = 0;
    for (const wchar_t* c = language.begin; c != language.end; ++c)
    {
        if (!IsAsciiLetter(*c))
            return StrView();
        text[length++] = static_cast<char>(*c);
    }
    const wchar_t* from = region != nullptr ? region->begin : regionText;
    const wchar_t* to = region != nullptr ? region->end : regionText + (regionText != nullptr ? 2 : 0);
    bool letters = from != nullptr;
    for (const wchar_t* c = from; letters && c != to; ++c)
        letters = IsAsciiLetter(*c);
    // A numeric region ("es-419") names no territory the tables know: only the language is given.
    if (letters)
    {
        text[length++] = '_';
        for (const wchar_t* c = from; c != to; ++c)
            text[length++] = static_cast<char>(*c);
    }
    text[length] = 0;
    return StrView(text, length);
}
} // namespace Morvex
