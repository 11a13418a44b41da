// The extras block's reader and what becomes of it on the reporter's command line.

#include "CrashExtras.h"

#include <cstring>

namespace Morvex::CrashHook
{
bool ParseExtras(const MxCrashExtrasHeader& header, const std::vector<uint8_t>& block, Extras& out)
{
    if (header.magic != MX_CRASH_EXTRAS_MAGIC || header.bytes != block.size() ||
        block.size() > kMaxExtrasBytes || header.annotationCount > MX_CRASH_HOOK_MAX_ANNOTATIONS ||
        header.attachmentCount > MX_CRASH_HOOK_MAX_ATTACHMENTS)
        return false;
    size_t at = 0;
    auto take = [&](size_t size, std::string& into, size_t limit)
    {
        if (size > limit || size > block.size() - at)
            return false;
        into.assign(reinterpret_cast<const char*>(block.data() + at), size);
        at += size;
        return into.find('\0') == std::string::npos;
    };
    auto length = [&](uint32_t& into)
    {
        if (block.size() - at < sizeof(into))
            return false;
        std::memcpy(&into, block.data() + at, sizeof(into));
        at += sizeof(into);
        return true;
    };
    Extras extras;
    for (uint32_t i = 0; i < header.annotationCount; ++i)
    {
        uint32_t keyLength = 0, valueLength = 0;
        std::string key, value;
        if (!length(keyLength) || !length(valueLength) || keyLength == 0 ||
            !take(keyLength, key, MX_CRASH_HOOK_MAX_KEY_BYTES) ||
            !take(valueLength, value, MX_CRASH_HOOK_MAX_VALUE_BYTES))
            return false;
        extras.annotations.emplace_back(std::move(key), std::move(value));
    }
    for (uint32_t i = 0; i < header.attachmentCount; ++i)
    {
        uint32_t pathLength = 0;
        std::string path;
        if (!length(pathLength) || !take(pathLength, path, MX_CRASH_HOOK_MAX_PATH_BYTES) || path.empty() ||
            !IsAbsoluteAttachmentPath(path))
            return false;
        extras.attachments.push_back(std::move(path));
    }
    if (at != block.size())
        return false;
    out = std::move(extras);
    return true;
}

std::string AdditionalSafe(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
    {
        if (c == ';')
            c = ',';
        else if (c == '=')
            c = ':';
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    }
    return out;
}

void AddExtrasToSwitches(const Extras& extras, std::vector<std::string>& switches)
{
    if (!extras.annotations.empty())
    {
        std::string items;
        for (const auto& [key, value] : extras.annotations)
        {
            if (!items.empty())
                items += ';';
            items += AdditionalSafe(key);
            items += '=';
            items += AdditionalSafe(value);
        }
        bool merged = false;
        for (size_t i = 0; i + 1 < switches.size(); ++i)
        {
            if (switches[i] != "--additional")
                continue;
            std::string& value = switches[i + 1];
            if (!value.empty() && value.back() != ';')
                value += ';';
            value += items;
            merged = true;
            break;
        }
        if (!merged)
        {
            switches.push_back("--additional");
            switches.push_back(items);
        }
    }
    for (const std::string& path : extras.attachments)
    {
        switches.push_back("--wc");
        switches.push_back(path);
    }
}
} // namespace Morvex::CrashHook
