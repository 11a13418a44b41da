if(LINUX)
    # Modes, owners, groups, descriptors, FIFOs, /dev/full, /proc and file-size limits: what these
    # files check is Linux's own; PlatformFileTests_Windows.cpp checks what Windows has instead.
    set(io_platform_tests IO/PlatformFileTests.cpp IO/FileTests_Linux.cpp IO/OwnerTests.cpp)
elseif(WIN32)
    set(io_platform_tests IO/PlatformFileTests_Windows.cpp)
endif()
morvex_add_test(IOTests
    SOURCES IO/FileSystemTests.cpp IO/FileTests.cpp ${io_platform_tests}
    DEPS MorvexIO)

# The loader's threads, archives and read requests; also run under ThreadSanitizer.
pkg_check_modules(IO_TEST_ZSTD REQUIRED IMPORTED_TARGET libzstd)
morvex_add_test(AsyncIOTests
    SOURCES IO/AsyncLoaderTests.cpp IO/PakTests.cpp
    DEPS MorvexIO MorvexThreading PkgConfig::IO_TEST_ZSTD
    LABELS threading)
