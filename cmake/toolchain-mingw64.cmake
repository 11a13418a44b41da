# Cross-builds for 64-bit Windows with Debian's mingw-w64 (POSIX thread model: the win32 model of
# GCC 12 has no std::thread). The libraries Debian does not ship for mingw come from the sysroot
# scripts/windows-deps.sh builds; pass it as MORVEX_WINDOWS_SYSROOT.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(MORVEX_WINDOWS_SYSROOT "" CACHE PATH "Sysroot of the Windows libraries (scripts/windows-deps.sh)")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${MORVEX_WINDOWS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config finds the sysroot's libraries and mingw's zlib, never the build machine's, and links
# them statically (their dependencies come from Libs.private).
# The checks CMake compiles read this file again without the project's cache: they get the sysroot
# passed on, and the environment is set only with a sysroot known, so that no check undoes it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORVEX_WINDOWS_SYSROOT)
if(MORVEX_WINDOWS_SYSROOT)
    set(ENV{PKG_CONFIG_LIBDIR} "${MORVEX_WINDOWS_SYSROOT}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
endif()
set(PKG_CONFIG_ARGN --static)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${MORVEX_WINDOWS_SYSROOT})

# Windows 10 and later; C99 formatting in the C runtime's printf family (%zu, %lld); no min and max
# macros from the system's headers. Debug information (the build type's level) as DWARF 4: Wine's
# dbghelp and lldb read it, GCC 12's default DWARF 5 they do not. Real Windows reads only PDB files,
# which the clang build of the shipped programs makes (toolchain-mingw64-clang.cmake).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -D__USE_MINGW_ANSI_STDIO=1 -DNOMINMAX -gdwarf-4")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -D__USE_MINGW_ANSI_STDIO=1 -DNOMINMAX -gdwarf-4")

# No compiler runtime DLLs to ship beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--build-id")
# A CodeView record (GUID and age) in every program and library: the build id Platform_GetBuildId
# reports, and what a symbol server files the program's symbols under.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--build-id")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--build-id")

# ctest and gtest_discover_tests run the test programs through Wine.
find_program(MORVEX_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(MORVEX_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVEX_WINE64})
endif()
