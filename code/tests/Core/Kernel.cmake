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
    # The start-up without a display, also when the run has one: Wine reads DISPLAY from the Unix
    # environment it starts in, so the entry empties it there.
    add_test(NAME VideoOutputWindows.WithoutADisplay
        COMMAND VideoOutputTests --gtest_filter=VideoOutputWindows.WithoutADisplayStartUpGoesOn)
    # After the test with the display: a Wine desktop made without a display outlives its program
    # for a moment, and a program with the display that starts meanwhile lists no adapter.
    set_tests_properties(VideoOutputWindows.WithoutADisplay PROPERTIES ENVIRONMENT "DISPLAY="
        DEPENDS VideoOutputWindows.AdaptersMonitorsAndFeatureLevelOfTheDisplay)
endif()
# The monitor test runs a private X server with the dialog tests' helper when the dialog is built.
if(TARGET CrashReporterDialog)
    target_link_libraries(VideoOutputTests PRIVATE DialogTestSupport)
    target_compile_definitions(VideoOutputTests PRIVATE MX_HAVE_XSERVER=1)
else()
    target_compile_definitions(VideoOutputTests PRIVATE MX_HAVE_XSERVER=0)
endif()
