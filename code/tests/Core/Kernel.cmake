morvex_add_test(KernelTests
    SOURCES CommandLineTests.cpp
    DEPS MorvexKernel)

morvex_add_test(VideoOutputTests
    SOURCES VideoOutput/VideoOutputTests.cpp
    DEPS MorvexKernel MorvexTestSupport)
if(LINUX AND TARGET VideoOutputTests)
    target_sources(VideoOutputTests PRIVATE VideoOutput/VideoOutput_LinuxTests.cpp)
elseif(WIN32 AND TARGET VideoOutputTests)
    # The system's DXGI and Direct3D 11 under Wine; the monitor test needs the X server that
    # scripts/windows.sh test gives Wine, and skips without one.
    target_sources(VideoOutputTests PRIVATE VideoOutput/VideoOutput_WindowsTests.cpp)
    # Under Wine every program joins the session's desktop, and one made by a program without a
    # display lists no adapter to anyone while it lives (a moment after its program): the test with
    # the display runs alone and first (the highest cost), the one without it after it, alone too.
    # The start-up without a display runs also when the run has one: Wine reads DISPLAY from the Unix
    # environment it starts in, so the entry empties it there.
    add_test(NAME VideoOutputWindows.WithADisplay
        COMMAND VideoOutputTests --gtest_filter=VideoOutputWindows.AdaptersMonitorsAndFeatureLevelOfTheDisplay)
    add_test(NAME VideoOutputWindows.WithoutADisplay
        COMMAND VideoOutputTests --gtest_filter=VideoOutputWindows.WithoutADisplayStartUpGoesOn)
    set_tests_properties(VideoOutputWindows.WithADisplay PROPERTIES ENVIRONMENT "MORVEX_VIDEO_DISPLAY_TEST=1"
        RUN_SERIAL TRUE COST 100000 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    set_tests_properties(VideoOutputWindows.WithoutADisplay PROPERTIES ENVIRONMENT "DISPLAY="
        DEPENDS VideoOutputWindows.WithADisplay RUN_SERIAL TRUE SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()
# The monitor test runs a private X server with the dialog tests' helper when the dialog is built.
if(TARGET CrashReporterDialog)
    target_link_libraries(VideoOutputTests PRIVATE DialogTestSupport)
    target_compile_definitions(VideoOutputTests PRIVATE MX_HAVE_XSERVER=1)
else()
    target_compile_definitions(VideoOutputTests PRIVATE MX_HAVE_XSERVER=0)
endif()
