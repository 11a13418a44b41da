# Stack traces and module signatures.
morvex_add_library(MorvexDiagnostics
    SOURCES
        Diagnostics/StackTrace.cpp
    HEADERS Core/Diagnostics/*.h
    DEPS MorvexFoundation
    # Test.StackTrace is a console command.
    PRIVATE_DEPS MorvexConsole ${CMAKE_DL_LIBS})
if(LINUX)
    # libdw's header gives the types of the functions that are looked up at run time; nothing links
    # against it, so the reporter runs where the library is missing.
    find_path(MORVEX_LIBDW_INCLUDE_DIR elfutils/libdwfl.h REQUIRED)
    target_include_directories(MorvexDiagnostics PRIVATE ${MORVEX_LIBDW_INCLUDE_DIR})
    target_sources(MorvexDiagnostics PRIVATE
        Diagnostics/StackTrace_Linux.cpp
        Diagnostics/ElfFile_Linux.cpp
        Diagnostics/ModuleImage_Linux.cpp)
elseif(WIN32)
    # dbghelp.dll is loaded at run time: nothing links against it.
    target_sources(MorvexDiagnostics PRIVATE
        Diagnostics/StackTrace_Windows.cpp
        Diagnostics/ModuleImage_Windows.cpp)
endif()
