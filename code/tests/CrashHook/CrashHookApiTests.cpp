// The crash hook's calls as a game makes them, on every platform: the install's refusals of a bad
// configuration (before it changes anything of the process) and the annotations' and attachments'
// limits. The tables live as long as the process: each case leaves what it set removed where it can.

#include "CrashHook/CrashHook.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace
{
struct BadConfigCase
{
    const char* name;
    void (*spoil)(MxCrashHookConfig&);
};

// The case's name in the listing rather than its bytes.
void PrintTo(const BadConfigCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::string g_tooLong(4097, 'a');
const char* g_noWildcards[] = {nullptr};

class CrashHookBadConfig : public testing::TestWithParam<BadConfigCase>
{
};

TEST_P(CrashHookBadConfig, IsRefusedBeforeAnythingIsInstalled)
{
    MxCrashHookConfig config = {};
    config.size = sizeof(config);
    config.reporterPath = "reporter/CrashReporter";
    config.dumpFolder = "dumps";
    GetParam().spoil(config);
    EXPECT_EQ(MxCrashHook_Install(&config), MX_CRASH_HOOK_BAD_CONFIG);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrashHookBadConfig,
    testing::Values(
        BadConfigCase{"SizeOfNoKnownVersion", [](MxCrashHookConfig& c) { c.size = 8; }},
        BadConfigCase{"NoReporter", [](MxCrashHookConfig& c) { c.reporterPath = nullptr; }},
        BadConfigCase{"EmptyReporter", [](MxCrashHookConfig& c) { c.reporterPath = ""; }},
        BadConfigCase{"NoDumpFolder", [](MxCrashHookConfig& c) { c.dumpFolder = nullptr; }},
        BadConfigCase{"WildcardsMissing",
                      [](MxCrashHookConfig& c)
                      {
                          c.wildcards = nullptr;
                          c.wildcardCount = 1;
                      }},
        BadConfigCase{"TooManyWildcards",
                      [](MxCrashHookConfig& c)
                      {
                          c.wildcards = g_noWildcards;
                          c.wildcardCount = 65;
                      }},
        BadConfigCase{"ReporterPathTooLong",
                      [](MxCrashHookConfig& c) { c.reporterPath = g_tooLong.c_str(); }},
        BadConfigCase{"ProductTooLong", [](MxCrashHookConfig& c) { c.product = g_tooLong.c_str(); }},
        BadConfigCase{"LanguageTooLong", [](MxCrashHookConfig& c) { c.language = g_tooLong.c_str(); }}),
    [](const testing::TestParamInfo<BadConfigCase>& info) { return std::string(info.param.name); });

TEST(CrashHookApi, InstallWithoutConfigIsRefused)
{
    EXPECT_EQ(MxCrashHook_Install(nullptr), MX_CRASH_HOOK_BAD_CONFIG);
}

TEST(CrashHookApi, AnnotationKeysAndValuesKeepTheirLimits)
{
    EXPECT_EQ(MxCrashHook_SetAnnotation(nullptr, "v"), MX_CRASH_HOOK_BAD_ARGUMENT);
    EXPECT_EQ(MxCrashHook_SetAnnotation("", "v"), MX_CRASH_HOOK_BAD_ARGUMENT);
    const std::string longestKey(MX_CRASH_HOOK_MAX_KEY_BYTES, 'k');
    EXPECT_EQ(MxCrashHook_SetAnnotation((longestKey + "k").c_str(), "v"), MX_CRASH_HOOK_BAD_ARGUMENT);
    EXPECT_EQ(MxCrashHook_SetAnnotation(longestKey.c_str(), "v"), MX_CRASH_HOOK_OK);
    EXPECT_EQ(MxCrashHook_SetAnnotation(longestKey.c_str(), nullptr), MX_CRASH_HOOK_OK);

    const std::string longest(MX_CRASH_HOOK_MAX_VALUE_BYTES, 'v');
    EXPECT_EQ(MxCrashHook_SetAnnotation("limits", longest.c_str()), MX_CRASH_HOOK_OK);
    EXPECT_EQ(MxCrashHook_SetAnnotation("limits", (longest + "v").c_str()), MX_CRASH_HOOK_TRUNCATED);
    // A character of two bytes across the limit is cut whole, not split.
    EXPECT_EQ(MxCrashHook_SetAnnotation("limits", (longest.substr(1) + "\xc3\xa9").c_str()),
              MX_CRASH_HOOK_TRUNCATED);
    EXPECT_EQ(MxCrashHook_SetAnnotation("limits", nullptr), MX_CRASH_HOOK_OK);
}

TEST(CrashHookApi, AFullAnnotationTableRefusesNewKeysButChangesSetOnes)
{
    std::vector<std::string> added;
    int result = MX_CRASH_HOOK_OK;
    for (int i = 0; i <= MX_CRASH_HOOK_MAX_ANNOTATIONS && result == MX_CRASH_HOOK_OK; ++i)
    {
        const std::string key = "full-" + std::to_string(i);
        result = MxCrashHook_SetAnnotation(key.c_str(), "value");
        if (result == MX_CRASH_HOOK_OK)
            added.push_back(key);
    }
    EXPECT_EQ(result, MX_CRASH_HOOK_FULL);
    ASSERT_FALSE(added.empty());
    EXPECT_LE(added.size(), size_t{MX_CRASH_HOOK_MAX_ANNOTATIONS});
    EXPECT_EQ(MxCrashHook_SetAnnotation(added.front().c_str(), "changed"), MX_CRASH_HOOK_OK);
    EXPECT_EQ(MxCrashHook_SetAnnotation(added.back().c_str(), nullptr), MX_CRASH_HOOK_OK);
    EXPECT_EQ(MxCrashHook_SetAnnotation("full-new", "value"), MX_CRASH_HOOK_OK);
    EXPECT_EQ(MxCrashHook_SetAnnotation("full-newer", "value"), MX_CRASH_HOOK_FULL);
    added.pop_back();
    added.push_back("full-new");
    for (const std::string& key : added)
        EXPECT_EQ(MxCrashHook_SetAnnotation(key.c_str(), nullptr), MX_CRASH_HOOK_OK);
}

TEST(CrashHookApi, AttachmentsAreRefusedWhenNoFileCanBeNamed)
{
    EXPECT_EQ(MxCrashHook_AddAttachment(nullptr), MX_CRASH_HOOK_BAD_ARGUMENT);
    EXPECT_EQ(MxCrashHook_AddAttachment(""), MX_CRASH_HOOK_BAD_ARGUMENT);
    // The reporter would read these names as patterns.
    EXPECT_EQ(MxCrashHook_AddAttachment("logs/*.log"), MX_CRASH_HOOK_BAD_ARGUMENT);
    EXPECT_EQ(MxCrashHook_AddAttachment("logs/game?.log"), MX_CRASH_HOOK_BAD_ARGUMENT);
    EXPECT_EQ(MxCrashHook_AddAttachment(std::string(MX_CRASH_HOOK_MAX_PATH_BYTES + 1, 'a').c_str()),
              MX_CRASH_HOOK_BAD_ARGUMENT);
}

TEST(CrashHookApi, AnAttachmentAddedAgainIsKeptOnceAndAFullTableRefusesNewOnes)
{
    EXPECT_EQ(MxCrashHook_AddAttachment("saves/slot3.sav"), MX_CRASH_HOOK_OK);
    EXPECT_EQ(MxCrashHook_AddAttachment("saves/slot3.sav"), MX_CRASH_HOOK_OK);
    int added = 0;
    int result = MX_CRASH_HOOK_OK;
    for (int i = 0; i <= MX_CRASH_HOOK_MAX_ATTACHMENTS && result == MX_CRASH_HOOK_OK; ++i)
    {
        result = MxCrashHook_AddAttachment(("saves/extra" + std::to_string(i) + ".sav").c_str());
        added += result == MX_CRASH_HOOK_OK ? 1 : 0;
    }
    EXPECT_EQ(result, MX_CRASH_HOOK_FULL);
    // The first path took one place, whatever other cases of this process added.
    EXPECT_LE(added, MX_CRASH_HOOK_MAX_ATTACHMENTS - 1);
    EXPECT_EQ(MxCrashHook_AddAttachment("saves/slot3.sav"), MX_CRASH_HOOK_OK);
}
} // namespace
