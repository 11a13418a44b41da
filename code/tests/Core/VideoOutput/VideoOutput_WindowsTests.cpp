// The Windows enumerator against the system's own DXGI and Direct3D 11. The adapter and monitor test
// needs a display: scripts/windows.sh test gives Wine a private X server through DISPLAY; without one
// the test skips, and the test without a display runs instead. Under Wine a program joins the
// session's desktop, and a desktop made by a program without a display (which lives on for a moment
// after it) lists no adapter to anyone: the test with the display runs alone and first, as the ctest
// entry VideoOutputWindows.WithADisplay.

#include "Core/VideoOutput/VideoOutput.h"

#include "Core/CommandLine.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Morvex;
using Morvex::Test::CapturingSink;

namespace
{
bool HasDisplay()
{
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && display[0] != '\0';
}

class VideoOutputWindows : public testing::Test
{
protected:
    void TearDown() override { VideoAdapter::Shutdown(); }
};

// The system's adapter, its monitor with a desktop rectangle, a work area inside it and a DPI, and a
// rendering device of some feature level on that adapter; a second enumeration finds the same
// records.
TEST_F(VideoOutputWindows, AdaptersMonitorsAndFeatureLevelOfTheDisplay)
{
    if (!HasDisplay())
        GTEST_SKIP() << "no display: DISPLAY names no X server for Wine (scripts/windows.sh test starts one)";
    const char* alone = std::getenv("MORVEX_VIDEO_DISPLAY_TEST");
    if (alone == nullptr || alone[0] != '1')
        GTEST_SKIP()
            << "run alone by the ctest entry VideoOutputWindows.WithADisplay (MORVEX_VIDEO_DISPLAY_TEST=1)";

    std::unique_ptr<VideoEnumerator> enumerator = CreatePlatformVideoEnumerator();
    ASSERT_NE(enumerator, nullptr);
    std::vector<VideoAdapterDesc> adapters;
    std::vector<VideoOutputDesc> outputs;
    ASSERT_TRUE(enumerator->Enumerate(adapters, outputs));
    ASSERT_GE(adapters.size(), 1u);
    ASSERT_GE(outputs.size(), 1u);
    EXPECT_FALSE(adapters[0].uniqueId.view().empty());
    EXPECT_FALSE(adapters[0].description.view().empty());
    // A device is made on the adapter itself; the list with 11.1 and the one without both reach a level.
    const uint32 with11_1 = enumerator->CreateDeviceRank(adapters[0], true);
    const uint32 without = enumerator->CreateDeviceRank(adapters[0], false);
    EXPECT_GE(with11_1, 1u);
    EXPECT_LE(with11_1, 7u);
    EXPECT_GE(without, 1u);
    EXPECT_LE(without, 6u);
    // An adapter this enumeration did not list has no device.
    VideoAdapterDesc unknown = adapters[0];
    unknown.uniqueId.Assign("not-an-adapter");
    EXPECT_EQ(enumerator->CreateDeviceRank(unknown, false), 0u);
    std::printf("adapter \"%s\" vendor 0x%04x device 0x%04x driver %016llx, %zu output(s), ranks %u/%u\n",
                adapters[0].description.c_str(), unsigned(adapters[0].vendorId),
                unsigned(adapters[0].deviceId), static_cast<unsigned long long>(adapters[0].driverVersion),
                outputs.size(), unsigned(with11_1), unsigned(without));
    enumerator.reset();

    VideoAdapter::Init();
    const std::vector<VideoAdapter*> listed = VideoAdapter::GetAdapters();
    ASSERT_EQ(listed.size(), adapters.size());
    VideoAdapter& adapter = *listed[0];
    EXPECT_TRUE(adapter.valid);
    EXPECT_EQ(adapter.vendor, VideoVendorFromId(adapter.vendorId));
    ASSERT_GE(adapter.monitors.size(), 1u);
    const VideoOutput& monitor = *adapter.monitors[0];
    EXPECT_TRUE(monitor.valid);
    EXPECT_EQ(monitor.adapter, &adapter);
    EXPECT_GT(monitor.desktop.width, 0);
    EXPECT_GT(monitor.desktop.height, 0);
    EXPECT_GT(monitor.workArea.width, 0);
    EXPECT_GT(monitor.workArea.height, 0);
    EXPECT_GE(monitor.workArea.x, monitor.desktop.x);
    EXPECT_LE(int64(monitor.workArea.x) + monitor.workArea.width,
              int64(monitor.desktop.x) + monitor.desktop.width);
    EXPECT_GT(monitor.desc.dpi, 0.0f);
    EXPECT_GT(VideoOutput::GetDPIScale(monitor), 0.0f);
    EXPECT_EQ(VideoOutput::FindAt(monitor.desktop.x, monitor.desktop.y), &monitor);
    const uint32 rank = CheckDx11SupportForAdapter(adapter);
    EXPECT_GE(rank, 1u);
    EXPECT_EQ(adapter.featureLevel, rank);
    std::printf(
        "monitor \"%s\" %dx%d at %d,%d, work area %dx%d, %.0f DPI, feature level rank %u, driver %s\n",
        monitor.desc.deviceName.c_str(), monitor.desktop.width, monitor.desktop.height, monitor.desktop.x,
        monitor.desktop.y, monitor.workArea.width, monitor.workArea.height, double(monitor.desc.dpi),
        unsigned(rank), adapter.driverVersion.c_str());

    VideoAdapter::UpdateDevices(true);
    const std::vector<VideoAdapter*> again = VideoAdapter::GetAdapters();
    ASSERT_EQ(again.size(), listed.size());
    EXPECT_EQ(again[0], &adapter);
    ASSERT_GE(adapter.monitors.size(), 1u);
    EXPECT_EQ(adapter.monitors[0], &monitor);
    EXPECT_TRUE(monitor.valid);
}

// Without a display DXGI refuses its factory: the refusal is logged, the lists stay empty and the
// program goes on. Wine takes the display from the Unix environment it was started with (emptying
// DISPLAY in a Windows parent does not reach a child's X11 driver), so with a display this runs as
// the ctest entry VideoOutputWindows.WithoutADisplay, started with DISPLAY emptied.
TEST_F(VideoOutputWindows, WithoutADisplayStartUpGoesOn)
{
    if (HasDisplay())
        GTEST_SKIP() << "a display is given: the ctest entry VideoOutputWindows.WithoutADisplay runs this";
    CapturingSink log;
    VideoAdapter::Init();
    EXPECT_TRUE(VideoAdapter::GetAdapters().empty());
    EXPECT_TRUE(VideoAdapter::GetOutputs().empty());
    EXPECT_TRUE(log.Contains(Log::Info, "No video adapters are listed: CreateDXGIFactory1 failed (0x"))
        << (log.Lines().empty() ? std::string("(nothing logged)") : log.Lines().back().text);
    EXPECT_EQ(VideoOutput::FindAt(0, 0), nullptr);
    VideoAdapter::UpdateDevices(true);
    EXPECT_TRUE(VideoAdapter::GetAdapters().empty());
}
// The command line's tokens replaced for the life of the object, then restored.
class ScopedCommandLine
{
public:
    explicit ScopedCommandLine(std::vector<const char*> tokens)
    {
        uint32 count = 0;
        const StrView* old = CommandLine::GetTokens(count);
        for (uint32 i = 0; i < count; ++i)
            m_old.emplace_back(old[i].data(), old[i].size());
        CommandLine::SetTokens(static_cast<int>(tokens.size()), tokens.data());
    }
    ~ScopedCommandLine()
    {
        std::vector<const char*> tokens;
        for (const std::string& token : m_old)
            tokens.push_back(token.c_str());
        CommandLine::SetTokens(static_cast<int>(tokens.size()), tokens.data());
    }

private:
    std::vector<std::string> m_old;
};

// --renderdoc where the capture library is not installed: a warning naming the Windows library, then
// the general one; the start-up goes on.
TEST_F(VideoOutputWindows, RenderDocThatIsNotInstalledIsAWarning)
{
    if (IsRenderDocLoaded())
        GTEST_SKIP() << "renderdoc.dll is installed and loaded";
    CapturingSink log;
    {
        ScopedCommandLine commandLine({"VideoOutputTests.exe", "--renderdoc"});
        VideoAdapter::InitWithEnumerator(nullptr);
    }
    EXPECT_TRUE(log.Contains(Log::Warning, "Failed to load renderdoc.dll"));
    EXPECT_TRUE(log.Contains(Log::Warning, "Failed to initialized RenderDoc API"));
    EXPECT_FALSE(IsRenderDocLoaded());
    EXPECT_TRUE(VideoAdapter::GetAdapters().empty());
}
} // namespace
