# The shipped Windows programs built by clang and lld against Debian's mingw-w64 (its headers, C
# runtime, winpthreads and GCC's libstdc++), so that each program comes with a PDB file: the only
# debug information real Windows' dbghelp and a symbol server read. Everything else (the sysroot,
# pkg-config, the static runtime, Wine for the tests) is the GCC toolchain's.
#
# Each executable and DLL <name> gets <name>.pdb beside it; its CodeView record names only
# "<name>.pdb", not the build machine's folder.
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw64.cmake)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-mingw32)
find_program(CMAKE_STRIP llvm-strip NO_CMAKE_FIND_ROOT_PATH)

# clang 14 does not find GCC's libstdc++ below the "12-posix" folder Debian gives it, and would
# search the build machine's /usr/include: both are named here.
set(morvex_mingw_gcc /usr/lib/gcc/x86_64-w64-mingw32/12-posix)
set(morvex_clang_flags "--sysroot=/usr/x86_64-w64-mingw32 -gcodeview")
set(morvex_clang_cxx_flags
    "-nostdinc++ -isystem ${morvex_mingw_gcc}/include/c++ -isystem ${morvex_mingw_gcc}/include/c++/x86_64-w64-mingw32 -isystem ${morvex_mingw_gcc}/include/c++/backward")
# CodeView in place of DWARF: with both, the programs would carry DWARF sections too.
string(REPLACE "-gdwarf-4" "" CMAKE_C_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
string(REPLACE "-gdwarf-4" "" CMAKE_CXX_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT}")
# clang knows no gnu_printf format attribute (the C runtime's printf here is mingw's C99 one, as
# GCC checks it): the format checks are GCC's build's.
string(APPEND morvex_clang_flags " -Wno-ignored-attributes")
string(APPEND CMAKE_C_FLAGS_INIT " ${morvex_clang_flags}")
string(APPEND CMAKE_CXX_FLAGS_INIT " ${morvex_clang_flags} ${morvex_clang_cxx_flags}")
# An empty --pdb= names the PDB after the output. GCC's posix thread model links winpthreads by
# itself; clang's driver does not.
set(morvex_clang_link "-fuse-ld=lld -L${morvex_mingw_gcc} -Wl,--pdb= -Wl,-Xlink=-pdbaltpath:%_PDB%")
set(CMAKE_C_STANDARD_LIBRARIES "-lpthread" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lpthread" CACHE STRING "")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " ${morvex_clang_link}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " ${morvex_clang_link}")
string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT " ${morvex_clang_link}")
