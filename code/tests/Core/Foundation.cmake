morvex_add_test(FoundationTests
    SOURCES LogTests.cpp AssertTests.cpp StrTests.cpp StringTests.cpp
    DEPS MorvexFoundation)
if(LINUX)
    # Linux only: the debug heap's faults and the tag stacks are watched with fork, ptrace and signals.
    morvex_add_test(KernelMemoryTests
        SOURCES Memory/MemoryTagTests.cpp Memory/DebugHeapTests.cpp
        DEPS MorvexFoundation MorvexThreading MorvexTestSupport)
elseif(WIN32)
endif()
if(MORVEX_BUILD_TESTS)
    add_executable(MemoryLeakProbe Memory/LeakProbe.cpp)
    target_link_libraries(MemoryLeakProbe PRIVATE MorvexKernel)
    morvex_target_defaults(MemoryLeakProbe)
    morvex_use_engine_new(MemoryLeakProbe)
endif()
if(TARGET KernelMemoryTests)
    target_compile_definitions(KernelMemoryTests PRIVATE LEAK_PROBE_PATH="$<TARGET_FILE:MemoryLeakProbe>")
    add_dependencies(KernelMemoryTests MemoryLeakProbe)
endif()
morvex_add_test(MemoryTests
    SOURCES Memory/SegregateHeapTests.cpp Memory/PlatformVirtualMemoryTests.cpp Memory/TempHeapTests.cpp
        Memory/PoolTests.cpp Memory/LinearHeapTests.cpp Memory/ThreadTempAllocatorTests.cpp
    DEPS MorvexFoundation)
if(WIN32 AND TARGET MemoryTests)
    # The reservation calls behind the debug heap, checked against VirtualQuery.
    target_sources(MemoryTests PRIVATE Memory/MemoryPlatform_WindowsTests.cpp)
    target_include_directories(MemoryTests PRIVATE ${PROJECT_SOURCE_DIR}/code/src/Core/Memory)
endif()
