# Recording, the wire format and the send thread against a viewer played by the test. Labelled
# "threading": producers, the send thread and the test's viewer run at once, so it also runs under
# TSan.
if(LINUX)
    # Linux for now: the test's viewer is written on POSIX sockets and announces itself with a POSIX
    # named semaphore; and under Wine the system names no owner of a loopback connection, so the
    # profiler (rightly) refuses every viewer on 127.0.0.1 there.
    morvex_add_test(ProfilerTests
        SOURCES ProfilerConnection/ProfilerTests.cpp
        DEPS MorvexProfiler MorvexDiagnostics MorvexConsole MorvexThreading MorvexTestSupport Threads::Threads
        LABELS threading)
    if(MORVEX_BUILD_TESTS)
        # The recording core's consumer view.
        target_include_directories(ProfilerTests PRIVATE ${PROJECT_SOURCE_DIR}/code/src/Core/Profiler)
    endif()
elseif(WIN32)
    # The viewer's announcement on Windows, against a real listening socket of the test. The rest of
    # ProfilerTests stays Linux-only: its viewer is written on POSIX sockets and its announcement is a
    # POSIX named semaphore.
    morvex_add_test(ProfilerViewerTests
        SOURCES ProfilerConnection/ProfilerViewerTests_Windows.cpp
        DEPS MorvexProfiler MorvexConsole MorvexThreading MorvexTestServer iphlpapi ws2_32
        LABELS threading)
endif()
