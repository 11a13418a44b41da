morvex_add_library(MorvexKernel
    SOURCES
        CommandLine.cpp
        Kernel.cpp
        PlatformApplication.cpp
        VideoOutput/VideoOutput.cpp
    HEADERS Core/Kernel.h Core/CommandLine.h Core/PlatformApplication.h Core/VideoOutput/*.h
    DEPS MorvexFoundation MorvexCVar MorvexConsole MorvexPlatform MorvexIO MorvexThreading MorvexTaskGraph MorvexData
    PRIVATE_DEPS MorvexDiagnostics MorvexProfiler ${CMAKE_DL_LIBS})
if(LINUX)
    # The X11 and RandR headers describe the structures of the monitor enumeration; the libraries
    # themselves are loaded at run time, so the kernel links neither.
    pkg_check_modules(VIDEO_X11_HEADERS REQUIRED x11 xrandr)
    target_include_directories(MorvexKernel PRIVATE ${VIDEO_X11_HEADERS_INCLUDE_DIRS})
    target_sources(MorvexKernel PRIVATE
        PlatformApplication_Linux.cpp
        VideoOutput/VideoOutput_Linux.cpp)
elseif(WIN32)
    # DXGI and shcore are loaded at run time; the window class, the accessibility keys and the
    # monitors' work areas are user32's, OLE is ole32's.
    target_sources(MorvexKernel PRIVATE
        PlatformApplication_Windows.cpp
        VideoOutput/VideoOutput_Windows.cpp)
    target_link_libraries(MorvexKernel PRIVATE user32 gdi32 ole32 uuid)
endif()
