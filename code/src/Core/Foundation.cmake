# Sanitizer builds serve the global heap and the kernel's heaps from the C heap, so that the
# sanitizer's allocator sees every block; other builds use the engine's segregated heaps.
if(MORVEX_SANITIZE)
    set(morvex_heap_backend Memory/GlobalHeap_System.cpp Memory/LockedHeap_System.cpp)
else()
    set(morvex_heap_backend Memory/GlobalHeap_Segregate.cpp Memory/LockedHeap_Segregate.cpp)
endif()
morvex_add_library(MorvexFoundation
    SOURCES
        Assert.cpp
        Uptime.cpp
        ErrorCode.cpp
        Kernel_Log.cpp
        Str.cpp
        String.cpp
        Memory/DebugHeap.cpp
        Memory/DebugHeapSwitches.cpp
        Memory/GlobalHeap.cpp
        Memory/GroundZeroAllocator.cpp
        Memory/LinearHeap.cpp
        Memory/LockedHeap.cpp
        Memory/Memory.cpp
        Memory/MemoryReport.cpp
        Memory/MemoryTag.cpp
        Memory/PlatformVirtualMemory.cpp
        Memory/Pool.cpp
        Memory/SegregateHeap.cpp
        Memory/TempHeap.cpp
        Memory/ThreadTempAllocator.cpp
        Memory/Tlsf.cpp
        ${morvex_heap_backend}
        Profiler/Profiler.cpp
    HEADERS
        Core/Assert.h Core/Compiler.h Core/ErrorCode.h Core/Log.h Core/NeverDestroyed.h Core/StaticMutex.h Core/StaticString.h Core/Str.h
        Core/StrView.h Core/String.h Core/Types.h Core/Uptime.h Core/NativeFile.h Core/ScopedHandle.h
        Core/Memory/*.h Core/Profiler/*.h
        Core/ttl/*.h
    DEPS Threads::Threads)
if(LINUX)
    target_sources(MorvexFoundation PRIVATE
        Debugger_Linux.cpp
        Memory/MemoryPlatform_Linux.cpp
        Memory/PlatformVirtualMemory_Linux.cpp
        Profiler/Profiler_Linux.cpp
        NativeFile_Posix.cpp
        Uptime_Posix.cpp)
    # The POSIX owners (descriptors, directory streams, loaded libraries) for the other libraries'
    # platform files.
    morvex_header_tree(MorvexFoundationPosix Core/NativeFile_Posix.h)
    target_include_directories(MorvexFoundation PUBLIC ${MORVEX_HEADER_TREE})
elseif(WIN32)
    target_sources(MorvexFoundation PRIVATE
        Debugger_Windows.cpp
        Memory/MemoryPlatform_Windows.cpp
        Memory/PlatformVirtualMemory_Windows.cpp
        Profiler/Profiler_Windows.cpp
        NativeFile_Windows.cpp
        ThreadLocalDestructors_Windows.cpp
        Uptime_Windows.cpp)
    # CommandLineToArgvW (the process's arguments for the memory report).
    target_link_libraries(MorvexFoundation PRIVATE shell32)
    # The Windows owners (file, kernel, find and module handles) and the UTF-16 conversions for the
    # other libraries' platform files.
    morvex_header_tree(MorvexFoundationWindows Core/NativeFile_Windows.h)
    target_include_directories(MorvexFoundation PUBLIC ${MORVEX_HEADER_TREE})
endif()

# The program-wide operator new and delete, compiled into each executable that asks for them
# (morvex_use_engine_new). Sanitizer builds keep the runtime's own, which the sanitizers watch.
add_library(MorvexGlobalNew OBJECT Memory/GlobalNew.cpp)
target_include_directories(MorvexGlobalNew PRIVATE $<TARGET_PROPERTY:MorvexFoundation,INTERFACE_INCLUDE_DIRECTORIES>)
morvex_target_defaults(MorvexGlobalNew)
