# Recording, the wire format and the send thread against a viewer played by the test. Labelled
# "threading": producers, the send thread and the test's viewer run at once, so it also runs under
# TSan.
# The wire encoding, the timer registry and recording without a connection, on every platform.
morvex_add_test(ProfilerRecordingTests
    SOURCES ProfilerConnection/ProfilerRecordingTests.cpp
    DEPS MorvexProfiler MorvexConsole MorvexThreading MorvexTestSupport Threads::Threads
    LABELS threading)
if(MORVEX_BUILD_TESTS)
    # The recording core's consumer view.
    target_include_directories(ProfilerRecordingTests PRIVATE ${PROJECT_SOURCE_DIR}/code/src/Core/Profiler)
endif()
if(LINUX)
    # Linux only: the test's viewer is written on POSIX sockets and announces itself with a POSIX
    # named semaphore; and under Wine the system names no owner of a loopback connection, so the
    # profiler (rightly) refuses to stream to any viewer on 127.0.0.1 there, and every test here
    # needs a stream.
    morvex_add_test(ProfilerTests
        SOURCES ProfilerConnection/ProfilerTests.cpp
        DEPS MorvexProfiler MorvexDiagnostics MorvexConsole MorvexThreading MorvexTestSupport Threads::Threads
        LABELS threading)
    if(MORVEX_BUILD_TESTS)
        # The recording core's consumer view.
        target_include_directories(ProfilerTests PRIVATE ${PROJECT_SOURCE_DIR}/code/src/Core/Profiler)
    endif()
elseif(WIN32)
    # The viewer's announcement on Windows, against a real listening socket of the test. Its cases
    # make and remove the session's one named event, each with an owner of its own: one at a time.
    morvex_add_test(ProfilerViewerTests
        SOURCES ProfilerConnection/ProfilerViewerTests_Windows.cpp
        DEPS MorvexProfiler MorvexConsole MorvexThreading MorvexTestServer iphlpapi ws2_32
        LABELS threading
        RESOURCE_LOCK profiler-viewer-event)
endif()
