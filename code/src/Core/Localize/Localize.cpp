/*
 * Loads key/value string tables per language and answers lookups by key, falling back to English
 * and recording keys that no table has. Each LanguageService owns the raw file buffers, which
 * Parse rewrites in place so that every Entry points into them, plus chunked entries chained
 * through a fixed array of hash buckets; keys compare without regard to ASCII case. Init and
 * SetLanguage pick the current language from cl_language, the system locale and
 * cl_supportedLanguages. GetString counts every miss, reports only the first per language and key,
 * and returns the English value or a short-lived copy of the key. ReleaseTables frees the buffers
 * together with the entries pointing into them, so cl_reloadStrings reparses each remembered
 * folder afterwards.
 */
#include "Core/Localize/Localize.h"

#include "Core/Assert.h"
#include "Core/Diagnostics/StackTrace.h"
#include "Core/Log.h"
#include "Core/Memory/Memory.h"
#include "Core/Memory/MemoryTag.h"
#include "Core/Profiler/Profiler.h"
#include "Core/StaticString.h"
#include "Core/Str.h"
#include "Core/String.h"
#include "LocalizePlatform.h"
#include "Localize_Files.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace Morvex
{
// Init and SetLanguage write back the name as listed in kLanguages, so a name given in other case
// is stored in the table's spelling.
CVar cl_language(CVarType::String, "cl_language", 128, "", "Localization currently in use by the client");
// Read by GetSupportedLanguages: names separated by spaces, tabs or line breaks, each optionally
// in single or double quotes.
CVar cl_supportedLanguages(CVarType::String, "cl_supportedLanguages", 0,
                           "english russian german french spanish",
                           "List of languages supported by the game client");

// Any nonzero value below 2, negative ones included, logs as warnings; 2 and above log as errors.
CVar Localize_LogUnknownStrings(CVarType::Int, "Localize.LogUnknownStrings", 8, "0",
                                "Log unknown strings ASAP: 0=Disabled, 1=AsWarnings, 2=AsErrors", INT32_MIN,
                                INT32_MAX);
// Values of 0 or below print no stack; larger values are clamped to 16 frames.
CVar Localize_LogUnknownStringsStackDepth(CVarType::Int, "Localize.LogUnknownStringsStackDepth", 8, "0",
                                          "Stack depth to log when logging unknown strings enabled",
                                          INT32_MIN, INT32_MAX);

namespace
{
// A row's index is the language id used everywhere else, so kEnglish, the ids in
// LanguageFromLocaleName's mappings and the GServices slots all depend on this order.
const LanguageInfo kLanguages[kNumLanguages] = {
    {"english", "English", "en", "en_US"},
    {"german", "German", "de", "de_DE"},
    {"french", "French", "fr", "fr_FR"},
    {"italian", "Italian", "it", "it_IT"},
    {"spanish", "Spanish", "es", "es_ES"},
    {"russian", "Russian", "ru", "ru_RU"},
    {"chinese", "Chinese", "zh", "zh_CN"},
    {"tchinese", "Tchinese", "tw", "zh_TW"},
    {"japanese", "Japanese", "ja", "ja_JP"},
    {"korean", "Korean", "ko", "ko_KR"},
    {"thai", "Thai", "th", "th_TH"},
    {"indonesian", "Indonesian", "id", "id_ID"},
    {"vietnamese", "Vietnamese", "vi", "vi_VN"},
};

// Index i lives in chunk i / 2730 at slot i % 2730; index 5000, for example, is chunk 1, slot
// 2270.
constexpr uint32 kEntriesPerChunk = 2730;
constexpr uint32 kNumBuckets = 32768;
constexpr uint32 kNumUnknownBuckets = 1024;
// Ends a hash chain and marks an empty bucket.
constexpr uint32 kNone = 0xFFFFFFFFu;
// Lengths are stored in 16 bits; 0xFFFF itself is kept free as the largest length.
constexpr size_t kMaxTextLength = 0xFFFF;
// CopyKey hands out these slots in turn.
constexpr uint32 kNumKeyCopies = 128;
constexpr uint32 kKeyCopySize = 64;
constexpr uint32 kMaxUnitsPerValue = 10240;
const char kSeparatorLine[] = "=================================================================";

bool EqualsNoCase(const char* a, uint32 aLength, const char* b, uint32 bLength)
{
    return aLength == bLength && Str::EqualNoCase(a, b, aLength);
}

// FNV-1a over the key with A-Z folded, so that keys compare case-insensitively.
uint32 HashKey(const char* key, uint32 length)
{
    return Str::HashFnv1a(key, length, true);
}

bool IsContinuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Key and value point into a buffer in the same service's files, each NUL-terminated at its stored
// length.
struct Entry
{
    const char* key;
    const char* value;
    uint16 keyLength;
    uint16 valueLength;
    // Counts lookups that found this entry, in its own language or as the English fallback;
    // cl_dumpUnrefStrings lists entries still at 0.
    uint32 useCount;
};
static_assert(sizeof(Entry) == 24, "a table entry is 24 bytes");

// Allocated whole and never moved, so Entry references stay valid while more entries are added.
struct EntryChunk
{
    Entry entries[kEntriesPerChunk];
    uint32 next[kEntriesPerChunk]; // hash chains, parallel to entries
};

// One record per distinct missed key, in order of first miss; next is an index into the unknown
// vector, which stays valid when the vector grows.
struct UnknownKey
{
    String key;
    uint32 count;
    uint32 next;
};

struct FileBuffer
{
    char* data;
    size_t size; // bytes allocated, content plus the final NUL
};

class LanguageService
{
public:
    uint32 id = kInvalidLanguage;
    LanguageService() = default;
    LanguageService(const LanguageService&) = delete;
    LanguageService& operator=(const LanguageService&) = delete;
    // Kept until ReleaseTables because every entry of this service points into them.
    std::vector<FileBuffer> files;
    std::vector<EntryChunk*> chunks;
    uint32 numEntries = 0;
    // Allocated on the first Store; while null there are no entries and Find returns nothing.
    uint32* buckets = nullptr;
    // The folder last given to LoadLanguage; cl_reloadStrings reloads only services where it is
    // set.
    FilePath folder;
    std::vector<UnknownKey> unknown;
    uint32* unknownBuckets = nullptr;

    Entry& EntryAt(uint32 index)
    {
        return chunks[index / kEntriesPerChunk]->entries[index % kEntriesPerChunk];
    }
    uint32& NextOf(uint32 index) { return chunks[index / kEntriesPerChunk]->next[index % kEntriesPerChunk]; }

    // Walks the chain of the key's bucket and compares case-insensitively, so "Menu_Ok" finds an
    // entry stored as "MENU_OK".
    Entry* Find(StrView key)
    {
        if (buckets == nullptr)
            return nullptr;
        for (uint32 i = buckets[HashKey(key.data(), key.length()) % kNumBuckets]; i != kNone; i = NextOf(i))
        {
            Entry& e = EntryAt(i);
            if (EqualsNoCase(e.key, e.keyLength, key.data(), key.length()))
                return &e;
        }
        return nullptr;
    }

    void Store(const char* key, size_t keyLength, const char* value, size_t valueLength,
               const char* sourceName)
    {
        // Lengths are stored in 16 bits. One over-long line in a data file must not end the process
        // or wrap a length, so the pair is dropped and the rest of the file still loads.
        if (keyLength >= kMaxTextLength || valueLength >= kMaxTextLength)
        {
            char shown[64];
            CopyUtf8Chars(shown, sizeof(shown), key, key + keyLength, 0xFFFFFFFFu);
            Log::Printf(
                __FILE__, __LINE__, Log::Error,
                "Localize: skipped string '%s' in '%s': key of %zu bytes, value of %zu bytes (at most "
                "65534 each)",
                shown, sourceName, keyLength, valueLength);
            return;
        }
        StrView k(key, static_cast<uint32>(keyLength));
        StrView v(value, static_cast<uint32>(valueLength));
        MX_ASSERT(*k.end() == 0);
        MX_ASSERT(*v.end() == 0);

        // A repeated key, in any case, keeps its first key text and use count and takes the new
        // value, so the pair loaded last wins.
        if (Entry* existing = Find(k))
        {
            existing->value = value;
            existing->valueLength = static_cast<uint16>(valueLength);
            return;
        }
        if (buckets == nullptr)
        {
            MX_MEMORY_TAG_SCOPE("Core/Localize/HashTable");
            buckets = static_cast<uint32*>(Memory::Alloc(sizeof(uint32) * kNumBuckets, alignof(uint32)));
            std::fill(buckets, buckets + kNumBuckets, kNone);
        }
        // True when every chunk is full: 0 entries with no chunk, or 2730 with one, both need a
        // new chunk.
        if (numEntries == chunks.size() * kEntriesPerChunk)
        {
            EntryChunk* chunk;
            {
                MX_MEMORY_TAG_SCOPE("Core/Localize/KeyValues");
                chunk = static_cast<EntryChunk*>(Memory::Alloc(sizeof(EntryChunk), alignof(EntryChunk)));
            }
            MX_MEMORY_TAG_SCOPE("Core/ChunkedArray");
            chunks.push_back(chunk);
        }
        uint32 index = numEntries++;
        EntryAt(index) =
            Entry{key, value, static_cast<uint16>(keyLength), static_cast<uint16>(valueLength), 0};
        // New entries go to the head of their chain, so a bucket lists its newest key first.
        uint32& head = buckets[HashKey(key, static_cast<uint32>(keyLength)) % kNumBuckets];
        NextOf(index) = head;
        head = index;
    }

    void Parse(char* buffer, size_t size, const char* sourceName);

    // Returns true when this is the first miss of `key`.
    bool RecordUnknown(StrView key)
    {
        MX_MEMORY_TAG_SCOPE("Core/Localize/UnknownString");
        if (unknownBuckets == nullptr)
        {
            unknownBuckets =
                static_cast<uint32*>(Memory::Alloc(sizeof(uint32) * kNumUnknownBuckets, alignof(uint32)));
            std::fill(unknownBuckets, unknownBuckets + kNumUnknownBuckets, kNone);
        }
        // The miss table uses its own 1024 buckets; the first miss and every repeat are counted in
        // count.
        uint32& head = unknownBuckets[HashKey(key.data(), key.length()) % kNumUnknownBuckets];
        for (uint32 i = head; i != kNone; i = unknown[i].next)
        {
            if (EqualsNoCase(unknown[i].key.data(), unknown[i].key.length(), key.data(), key.length()))
            {
                ++unknown[i].count;
                return false;
            }
        }
        unknown.push_back(UnknownKey{String(key), 1, head});
        head = static_cast<uint32>(unknown.size() - 1);
        return true;
    }

    const UnknownKey* FindUnknown(StrView key) const
    {
        if (unknownBuckets == nullptr)
            return nullptr;
        for (uint32 i = unknownBuckets[HashKey(key.data(), key.length()) % kNumUnknownBuckets]; i != kNone;
             i = unknown[i].next)
            if (EqualsNoCase(unknown[i].key.data(), unknown[i].key.length(), key.data(), key.length()))
                return &unknown[i];
        return nullptr;
    }

    // Leaves the unknown-key records, which ReleaseUnknown frees separately, so cl_reloadStrings
    // keeps the miss counts.
    void ReleaseTables()
    {
        for (FileBuffer& f : files)
            Memory::Free(f.data, f.size);
        std::vector<FileBuffer>().swap(files);
        for (EntryChunk* c : chunks)
            Memory::Free(c, sizeof(EntryChunk));
        std::vector<EntryChunk*>().swap(chunks);
        numEntries = 0;
        Memory::Free(buckets, sizeof(uint32) * kNumBuckets);
        buckets = nullptr;
    }

    ~LanguageService()
    {
        ReleaseTables();
        ReleaseUnknown();
    }

    void ReleaseUnknown()
    {
        std::vector<UnknownKey>().swap(unknown);
        Memory::Free(unknownBuckets, sizeof(uint32) * kNumUnknownBuckets);
        unknownBuckets = nullptr;
    }
};

// Indexed by language id; Init stores each slot's index in its id.
LanguageService GServices[kNumLanguages];
uint32 GCurrentLanguage = 0;
// Storage for CopyKey: a returned copy stays unchanged only until 128 later copies come back round
// to its slot.
char GKeyCopies[kNumKeyCopies][kKeyCopySize];
std::atomic<uint32> GKeyCopyCounter{0};

const char* LanguageName(uint32 id)
{
    return id < kNumLanguages ? kLanguages[id].name : "unknown";
}

// Keys and values are rewritten in place: the closing quote of a key and the end of a value become
// NUL, and escapes shrink a value towards its start, so no text is copied out of the buffer.
void LanguageService::Parse(char* buffer, size_t size, const char* sourceName)
{
    char* p = buffer;
    char* const end = buffer + size;
    while (p < end)
    {
        // Text outside quotes is skipped; either quote character opens a key, and only the same
        // character closes it.
        while (p < end && *p != '"' && *p != '\'')
            ++p;
        if (p >= end)
            return;
        const char keyQuote = *p++;
        char* const key = p;
        // The key ends at the matching quote even when that lies on a later line.
        while (p < end && *p != keyQuote)
            ++p;
        // An unmatched quote ends parsing; pairs already stored stay in the table.
        if (p >= end)
            return;
        *p = 0;
        const size_t keyLength = static_cast<size_t>(p - key);
        ++p;

        while (p < end && *p != '"' && *p != '\'')
            ++p;
        if (p >= end)
            return;
        const char valueQuote = *p++;
        char* const value = p;
        // The value is scanned only to the end of its line; a NUL in the text also ends it.
        char* lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r' && *lineEnd != 0)
            ++lineEnd;

        // Escapes only ever shrink the text, so the value is rewritten in place behind the read
        // position. The reported position counts characters of the text as written in the file.
        char* write = value;
        char* lastQuote = nullptr;
        int32 characters = 0;
        for (char* read = value; read < lineEnd;)
        {
            char c = *read;
            if (c == '\\')
            {
                char next = read + 1 < lineEnd ? read[1] : 0;
                // Only \", \', \n and \t are escapes; each two-byte escape becomes one byte.
                char replacement = next == '"'    ? '"'
                                   : next == '\'' ? '\''
                                   : next == 'n'  ? '\n'
                                   : next == 't'  ? '\t'
                                                  : 0;
                if (replacement != 0)
                {
                    *write++ = replacement;
                    read += 2;
                    characters += 2;
                    continue;
                }
                // An unknown escape is logged and then kept as written: the backslash is copied
                // and the next byte read normally. For the value a\x the reported position is 3,
                // the character after the backslash counted from 1.
                Log::Printf(__FILE__, __LINE__, Log::Error,
                            "Malformed %s language string '%s', invalid character at position %d",
                            LanguageName(static_cast<uint32>(this - GServices)), key, characters + 2);
            }
            else if (c == valueQuote)
                lastQuote = write;
            // Counting only bytes that start a UTF-8 sequence makes the position count characters
            // rather than bytes.
            if (!IsContinuationByte(c))
                ++characters;
            *write++ = c;
            ++read;
        }
        // The value ends at the last unescaped closing quote, so the line "K" "Say \"hi\"" // note
        // gives the value Say "hi"; without a closing quote it runs to the line end.
        char* valueEnd = lastQuote ? lastQuote : write;
        // valueEnd <= lineEnd <= end, and buffer[size] is the file's final NUL.
        *valueEnd = 0;
        Store(key, keyLength, value, static_cast<size_t>(valueEnd - value), sourceName);
        // Parsing resumes on the next line, so a second pair on the same line is not read as a
        // pair: its text becomes part of this value up to its last quote.
        p = lineEnd < end ? lineEnd + 1 : end;
    }
}

// The copy is registered in files before parsing, so ReleaseTables frees it together with the
// entries pointing into it; empty text adds a buffer holding only the NUL.
void AddBuffer(LanguageService& service, const char* sourceName, const char* data, size_t length)
{
    char* buffer;
    {
        MX_MEMORY_TAG_SCOPE("Core/Localize/Files");
        buffer = static_cast<char*>(Memory::Alloc(length + 1, 1));
        service.files.push_back(FileBuffer{buffer, length + 1});
    }
    if (length)
        std::memcpy(buffer, data, length);
    buffer[length] = 0;
    service.Parse(buffer, length, sourceName);
}

// The last two components of a path, "Localize/Localize.cpp" for "/src/Core/Localize/Localize.cpp".
bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// The last folder and the name of a path, with '/' between them whatever separator the symboliser
// gave (dbghelp gives '\\').
StaticString512_t ParentAndName(const char* path)
{
    // Example: "C:\src\Localize\Localize.cpp" gives "Localize/Localize.cpp"; a name with no
    // separator is returned whole.
    const char* end = path + std::strlen(path);
    const char* last = end;
    while (last > path && !IsSeparator(last[-1]))
        --last;
    const char* start = last > path ? last - 1 : path;
    while (start > path && !IsSeparator(start[-1]))
        --start;
    StaticString512_t text(start);
    for (uint32 i = 0; i < text.length(); ++i)
        if (text.data()[i] == '\\')
            text.data()[i] = '/';
    return text;
}

// Frames of the lookup itself and of the callers that only pass keys through. Checked by name as
// well as by file: an inlined helper's line can name a header while the function is still ours.
bool IsPassThroughFrame(const StackFrameInfo& frame)
{
    // Compared with the path's last component only, without regard to case.
    static const char* const kFiles[] = {"localize.cpp", "localize.h", "layers.cpp", "widget_saveload.cpp"};
    if (frame.file != nullptr)
    {
        const char* base = frame.file;
        for (const char* p = frame.file; *p != 0; ++p)
            if (IsSeparator(*p))
                base = p + 1;
        for (const char* file : kFiles)
            if (Str::EqualNoCase(base, file))
                return true;
    }
    // Matched as prefixes, so every function in the Localize namespace and ReportUnknown is
    // skipped however its full name continues.
    static const char* const kFunctions[] = {"Morvex::Localize::",
                                             "Morvex::(anonymous namespace)::ReportUnknown"};
    for (const char* prefix : kFunctions)
        if (std::strncmp(frame.name, prefix, std::strlen(prefix)) == 0)
            return true;
    return false;
}

// "  <folder>/<file>(<line>): <function>\n" per frame, for at most `maxFrames` frames that have a
// function name and are not pass-through frames. Without line information the module's folder and
// name stand in for the source file, with line 0.
class UnknownKeyStackVisitor final : public StackFrameVisitor
{
public:
    UnknownKeyStackVisitor(uint32 maxFrames, StaticString2048_t& out) : m_max(maxFrames), m_out(out) {}
    void OnFrame(const StackFrameInfo& frame) override
    {
        // The limit counts only frames written, so skipped pass-through frames do not use up the
        // requested depth.
        if (m_written == m_max || frame.name == nullptr || IsPassThroughFrame(frame))
            return;
        const char* path = frame.file != nullptr ? frame.file : frame.module;
        m_out.AppendFormat("  %s(%d): %s\n", path != nullptr ? ParentAndName(path).c_str() : "?",
                           static_cast<int>(frame.line), frame.name);
        ++m_written;
    }

private:
    uint32 m_max;
    uint32 m_written = 0;
    StaticString2048_t& m_out;
};

void ReportUnknown(uint32 id, StrView key, const char* fallback)
{
    int32 mode = Localize_LogUnknownStrings.GetInt();
    if (mode == 0)
        return;
    uint32 level = mode < 2 ? Log::Warning : Log::Error;
    // Copied into a terminated buffer because a StrView need not end in NUL; a longer key is cut
    // to fit.
    StaticString1024_t keyText(key);
    Log::Printf(level, "%s", kSeparatorLine);
    Log::Printf(level, "Unknown string in %s: \"%s\"", LanguageName(id), keyText.c_str());
    if (id != kEnglish)
    {
        if (fallback)
            Log::Printf(level, "%s fallback: \"%s\"", kLanguages[kEnglish].name, fallback);
        else
            Log::Printf(level, "No %s fallback", kLanguages[kEnglish].name);
    }
    int32 depth = Localize_LogUnknownStringsStackDepth.GetInt();
    if (depth > 0)
    {
        constexpr uint32 kMaxFrames = 16;
        void* frames[kMaxFrames];
        // At most 16 frames are captured, starting with this function, which the visitor filters
        // out along with its pass-through callers.
        const uint16 count = CaptureStackBackTrace(frames, kMaxFrames, 0);
        StaticString2048_t trace;
        UnknownKeyStackVisitor visitor(static_cast<uint32>(std::min<int32>(depth, kMaxFrames)), trace);
        SymbolizeStack(frames, count, visitor);
        Log::Printf(level, "Stack trace:\n%s", trace.c_str());
        // The closing separator line is printed only when a stack trace was printed.
        Log::Printf(level, "%s\n", kSeparatorLine);
    }
}

const char* CopyKey(StrView key)
{
    // Relaxed order is enough since only distinct slot numbers matter; concurrent callers get
    // different slots unless 128 copies pass in between.
    uint32 slot = GKeyCopyCounter.fetch_add(1, std::memory_order_relaxed) % kNumKeyCopies;
    char* copy = GKeyCopies[slot];
    CopyUtf8Chars(copy, kKeyCopySize, key.begin(), key.end(), 0xFFFFFFFFu);
    return copy;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
} // namespace

bool LanguageList::Contains(uint32 id) const
{
    for (uint32 i = 0; i < count; ++i)
        if (ids[i] == id)
            return true;
    return false;
}

uint32 Localize::FindLanguage(StrView name)
{
    for (uint32 i = 0; i < kNumLanguages; ++i)
        if (EqualsNoCase(kLanguages[i].name, static_cast<uint32>(std::strlen(kLanguages[i].name)),
                         name.data(), name.length()))
            return i;
    return kInvalidLanguage;
}

uint32 Localize::GetLanguage()
{
    return GCurrentLanguage;
}

const LanguageInfo& Localize::GetLanguageInfo(uint32 id)
{
    if (!MX_VERIFY(id < kNumLanguages))
        return kLanguages[kEnglish];
    return kLanguages[id];
}

LanguageList Localize::GetSupportedLanguages()
{
    LanguageList list;
    StrView text(cl_supportedLanguages.GetS());
    // Only the first 512 characters of the cvar are read.
    if (text.length() > 512)
        text = StrView(text.data(), 512);
    uint32 names = 0;
    uint32 pos = 0;
    // At most kMaxLanguages names are read, invalid ones included.
    while (pos < text.length() && names < LanguageList::kMaxLanguages)
    {
        while (pos < text.length() && IsSpace(text[pos]))
            ++pos;
        if (pos >= text.length())
            break;
        uint32 start = pos;
        uint32 stop;
        char quote = text[pos];
        if (quote == '"' || quote == '\'')
        {
            start = ++pos;
            while (pos < text.length() && text[pos] != quote)
                ++pos;
            stop = pos;
            // An unclosed quote takes the rest of the text as the name.
            if (pos < text.length())
                ++pos;
        }
        else
        {
            while (pos < text.length() && !IsSpace(text[pos]))
                ++pos;
            stop = pos;
        }
        ++names;
        StrView name(text.data() + start, stop - start);
        uint32 id = FindLanguage(name);
        if (id == kInvalidLanguage)
        {
            StaticString512_t shown(name);
            MX_LOG_ERROR("Invalid language name: %s", shown.c_str());
            continue;
        }
        list.ids[list.count++] = id;
    }
    // When no listed name is valid, as with an empty cvar, every language counts as supported in
    // id order, so ids[0] is English.
    if (list.count == 0)
    {
        for (uint32 i = 0; i < kNumLanguages; ++i)
            list.ids[i] = i;
        list.count = kNumLanguages;
    }
    return list;
}

uint32 Localize::GetSystemLanguage()
{
    const StrView locale = LocalizePlatform::GetSystemLocaleName();
    // An empty locale name means English.
    return locale.empty() ? kEnglish : LanguageFromLocaleName(locale);
}

uint32 Localize::LanguageFromLocaleName(StrView locale)
{
    // "ll[_TT][.codeset][@modifier]": only the language and the territory matter.
    uint32 languageEnd = 0;
    // Example: "zh_TW.UTF-8" gives language "zh" and territory "TW", and "de-AT" gives "de" and
    // "AT".
    while (languageEnd < locale.length() && locale[languageEnd] != '_' && locale[languageEnd] != '.' &&
           locale[languageEnd] != '@' && locale[languageEnd] != '-')
        ++languageEnd;
    StrView language(locale.data(), languageEnd);
    StrView territory;
    if (languageEnd < locale.length() && (locale[languageEnd] == '_' || locale[languageEnd] == '-'))
    {
        uint32 start = languageEnd + 1;
        uint32 stop = start;
        while (stop < locale.length() && locale[stop] != '.' && locale[stop] != '@')
            ++stop;
        territory = StrView(locale.data() + start, stop - start);
    }
    struct Mapping
    {
        const char* language;
        const char* territory; // null: any
        uint32 id;
    };
    // The same primary languages as the interface-language table of the game's first platform, and
    // Thai, Indonesian and Vietnamese, whose tables ship too; Chinese counts only in its simplified
    // (CN) and traditional (TW) forms.
    static const Mapping kMappings[] = {
        {"de", nullptr, 1}, {"es", nullptr, 4},  {"fr", nullptr, 2},  {"it", nullptr, 3},
        {"ja", nullptr, 8}, {"ko", nullptr, 9},  {"ru", nullptr, 5},  {"zh", "CN", 6},
        {"zh", "TW", 7},    {"th", nullptr, 10}, {"id", nullptr, 11}, {"vi", nullptr, 12},
    };
    for (const Mapping& m : kMappings)
    {
        // The length must equal 2, so only two-letter language codes can match; "pt_BR" matches no
        // row and gives English.
        if (!EqualsNoCase(language.data(), language.length(), m.language, 2))
            continue;
        // "zh" with no territory, or with one other than CN or TW, matches neither row and falls
        // through to English.
        if (m.territory == nullptr || EqualsNoCase(territory.data(), territory.length(), m.territory,
                                                   static_cast<uint32>(std::strlen(m.territory))))
            return m.id;
    }
    return kEnglish;
}

void Localize::Init()
{
    for (uint32 i = 0; i < kNumLanguages; ++i)
        GServices[i].id = i;
    // An empty or unknown cl_language falls back to the system locale, and a language not in
    // cl_supportedLanguages to the first supported one.
    uint32 id = FindLanguage(StrView(cl_language.GetS()));
    if (id == kInvalidLanguage)
        id = GetSystemLanguage();
    LanguageList supported = GetSupportedLanguages();
    if (!supported.Contains(id))
        id = supported.ids[0];
    GCurrentLanguage = id;
    cl_language.SetS(StrView(kLanguages[id].name));
}

void Localize::SetLanguage(uint32 id, bool force)
{
    // With force, a language outside the supported list is taken as is; only the range check still
    // applies.
    if (!force)
    {
        LanguageList supported = GetSupportedLanguages();
        if (!supported.Contains(id))
            id = supported.ids[0];
    }
    if (!MX_VERIFY(id < kNumLanguages))
        return;
    GCurrentLanguage = id;
    cl_language.SetS(StrView(kLanguages[id].name));
}

void Localize::LoadLanguage(uint32 id, StrView folder)
{
    if (!MX_VERIFY(id < kNumLanguages))
        return;
    LanguageService& service = GServices[id];
    // Remembered before any file is read, so cl_reloadStrings retries the same folder even when
    // nothing loaded.
    service.folder.Assign(folder);
    std::vector<FilePath> paths;
    LocalizeFiles::ListTableFiles(service.folder, paths);
    // Files load in list order, so for a key present in several files the last file's value wins.
    for (const FilePath& path : paths)
        LoadFile(id, path.c_str());
}

bool Localize::LoadFile(uint32 id, const char* path)
{
    MX_MEMORY_TAG_SCOPE("Core/Localize");
    MX_PROFILE_ZONE("Localization strings");
    if (!MX_VERIFY(id < kNumLanguages) || path == nullptr)
        return false;
    LanguageService& service = GServices[id];
    char* buffer = nullptr;
    size_t length = 0;
    {
        MX_MEMORY_TAG_SCOPE("Core/Localize/Files");
        if (!LocalizeFiles::ReadTableFile(path, buffer, length))
        {
            MX_LOG_WARNING("Localize::Load: can't load '%s'", path);
            return false;
        }
        // Recorded before parsing so ReleaseTables frees it; its size counts the NUL after the
        // content, the same layout AddBuffer makes.
        service.files.push_back(FileBuffer{buffer, length + 1});
    }
    service.Parse(buffer, length, path);
    return true;
}

void Localize::LoadText(uint32 id, const char* sourceName, StrView text)
{
    MX_MEMORY_TAG_SCOPE("Core/Localize");
    if (!MX_VERIFY(id < kNumLanguages))
        return;
    AddBuffer(GServices[id], sourceName ? sourceName : "", text.data(), text.length());
}

const char* Localize::GetString(StrView key, uint32 id)
{
    // An out-of-range id returns a copy of the key.
    if (!MX_VERIFY(id < kNumLanguages))
        return CopyKey(key);
    LanguageService& service = GServices[id];
    if (Entry* e = service.Find(key))
    {
        ++e->useCount;
        if (e->value)
            return e->value;
    }
    // Every miss is counted, but only the first per language and key is reported, so a key looked
    // up every frame logs once.
    bool firstMiss = service.RecordUnknown(key);
    const char* fallback = nullptr;
    if (id != kEnglish)
    {
        // An English entry used as fallback counts as used too.
        if (Entry* e = GServices[kEnglish].Find(key))
        {
            ++e->useCount;
            fallback = e->value;
        }
    }
    if (firstMiss)
        ReportUnknown(id, key, fallback);
    // A miss in another language gives the English value when there is one; otherwise the caller
    // gets a copy of the key, unchanged only until 128 more copies are made.
    return fallback ? fallback : CopyKey(key);
}

uint32 Localize::GetUnknownCount(uint32 id, StrView key)
{
    if (!MX_VERIFY(id < kNumLanguages))
        return 0;
    const UnknownKey* u = GServices[id].FindUnknown(key);
    return u ? u->count : 0;
}

uint32 Localize::GetNumEntries(uint32 id)
{
    if (!MX_VERIFY(id < kNumLanguages))
        return 0;
    return GServices[id].numEntries;
}

int64 Localize::GetUseCount(uint32 id, StrView key)
{
    if (!MX_VERIFY(id < kNumLanguages))
        return -1;
    const Entry* e = GServices[id].Find(key);
    // -1 for a missing key or an out-of-range id, distinct from 0 for an entry never used.
    return e ? static_cast<int64>(e->useCount) : -1;
}

void Localize::Shutdown()
{
    MX_PROFILE_ZONE("Morvex::Localize::Shutdown");
    // Clears everything, unknown records and folders included, unlike cl_reloadStrings.
    for (LanguageService& service : GServices)
    {
        service.ReleaseTables();
        service.folder.Clear();
        service.ReleaseUnknown();
    }
}

void Localize::CmdDumpUnknownStrings(const CmdArgs&)
{
    int32 lines = 0;
    for (uint32 id = 0; id < kNumLanguages; ++id)
    {
        // Keys are listed per language in order of first miss.
        for (const UnknownKey& u : GServices[id].unknown)
        {
            MX_LOG_INFO("%10s: %s", kLanguages[id].name, u.key.c_str());
            ++lines;
        }
    }
    MX_LOG_INFO("%d strings w/o localization", lines);
}

void Localize::CmdDumpUnrefStrings(const CmdArgs&)
{
    int32 lines = 0;
    for (uint32 id = 0; id < kNumLanguages; ++id)
    {
        LanguageService& service = GServices[id];
        for (uint32 i = 0; i < service.numEntries; ++i)
        {
            const Entry& e = service.EntryAt(i);
            if (e.useCount != 0)
                continue;
            MX_LOG_INFO("%10s: %s = '%s'", kLanguages[id].name, e.key, e.value);
            ++lines;
        }
    }
    MX_LOG_INFO("%d strings total that were not used this time", lines);
}

void Localize::CmdReloadStrings(const CmdArgs&)
{
    for (uint32 id = 0; id < kNumLanguages; ++id)
    {
        LanguageService& service = GServices[id];
        // Unknown-key records survive; text added only through LoadFile or LoadText leaves no
        // folder behind and is not loaded again.
        service.ReleaseTables();
        if (!service.folder.empty())
        {
            // Copied first because LoadLanguage assigns service.folder from its argument, which
            // would otherwise be that same object.
            FilePath folder = service.folder;
            LoadLanguage(id, folder);
        }
    }
}

void Localize::CmdDumpLanguageCharset(const CmdArgs&)
{
    MX_MEMORY_TAG_SCOPE("Core/Localize");
    LanguageService& service = GServices[GCurrentLanguage];
    // One flag per UTF-16 code unit found in any value of the current language.
    std::vector<bool> seen(0x10000, false);
    std::vector<char16_t> units(kMaxUnitsPerValue);
    for (uint32 i = 0; i < service.numEntries; ++i)
    {
        const Entry& e = service.EntryAt(i);
        uint32 n = Utf8ToUtf16(units.data(), kMaxUnitsPerValue, StrView(e.value, e.valueLength));
        for (uint32 u = 0; u < n; ++u)
            seen[units[u]] = true;
    }
    std::string text;
    // Unit 0 is skipped; each unit seen is written back as UTF-8 of one to three bytes, in
    // ascending order.
    for (uint32 unit = 1; unit < 0x10000; ++unit)
    {
        if (!seen[unit])
            continue;
        char encoded[3];
        text.append(encoded, EncodeUtf8(unit, encoded));
    }
    FilePath name;
    // The name has no folder part, for example charset_english.txt.
    name.Format("charset_%s.txt", kLanguages[GCurrentLanguage].name);
    if (!LocalizeFiles::WriteWholeFile(name.c_str(), text.data(), text.size()))
    {
        MX_LOG_ERROR("Could not write '%s'", name.c_str());
        return;
    }
    MX_LOG_INFO("Saved to '%s'", name.c_str());
}

void Localize::CmdPrintableASCII(const CmdArgs&)
{
    char text[256];
    uint32 n = 0;
    // 32 to 254 without 127 gives 222 characters, which with the NUL fits the 256-byte buffer.
    for (uint32 c = 32; c <= 254; ++c)
        if (c != 127)
            text[n++] = static_cast<char>(c);
    text[n] = 0;
    MX_LOG_INFO("%s", text);
}

MX_CONSOLE_COMMAND("cl_dumpUnknownStrings", "List referenced strings w/o localization",
                   Localize::CmdDumpUnknownStrings);
MX_CONSOLE_COMMAND("cl_dumpUnrefStrings", "List localization strings that were not used this run",
                   Localize::CmdDumpUnrefStrings);
MX_CONSOLE_COMMAND("cl_reloadStrings", "Reload localization strings", Localize::CmdReloadStrings);
MX_CONSOLE_COMMAND("cl_dumpLanguageCharset",
                   "Save all unique used characters for the current language to file",
                   Localize::CmdDumpLanguageCharset);
MX_CONSOLE_COMMAND("PrintableASCII", "Show a string of all printable ASCII characters",
                   Localize::CmdPrintableASCII);
} // namespace Morvex
