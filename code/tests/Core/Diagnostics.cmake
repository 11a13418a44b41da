# Labelled "threading": threads symbolise at the same time, so the suite also runs under TSan.
if(LINUX)
    # ELF files, libdw, dladdr and the leak probe's run: Linux's own.
    morvex_add_test(StackTraceTests
        SOURCES Diagnostics/StackTraceTests.cpp
        DEPS MorvexDiagnostics MorvexConsole MorvexTestSupport Threads::Threads
        LABELS threading)
    if(MORVEX_BUILD_TESTS)
        # The leak report of a real run under --debug-heap (the probe is made by Foundation.cmake).
        target_compile_definitions(StackTraceTests PRIVATE LEAK_PROBE_PATH="$<TARGET_FILE:MemoryLeakProbe>")
        add_dependencies(StackTraceTests MemoryLeakProbe)
    endif()
elseif(WIN32)
    morvex_add_test(StackTraceTests
        SOURCES Diagnostics/StackTraceTests_Windows.cpp
        DEPS MorvexDiagnostics MorvexTestSupport)
    if(MORVEX_BUILD_TESTS)
        # dbghelp names frames from DWARF 4 (under Wine; real Windows reads PDB files only).
        target_compile_options(StackTraceTests PRIVATE -g -gdwarf-4)
    endif()
endif()
