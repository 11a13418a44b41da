if(LINUX)
    # Modes, owners, groups, descriptors, FIFOs, /dev/full, /proc and file-size limits: what these
    # files check is Linux's own; PlatformFileTests_Windows.cpp checks what Windows has instead.
    morvex_add_test(IOTests
        SOURCES IO/PlatformFileTests.cpp IO/FileTests.cpp IO/FileSystemTests.cpp IO/OwnerTests.cpp
        DEPS MorvexIO)
elseif(WIN32)
    morvex_add_test(IOTests
        SOURCES IO/PlatformFileTests_Windows.cpp
        DEPS MorvexIO)
endif()

# The loader's threads, archives and read requests; also run under ThreadSanitizer.
pkg_check_modules(IO_TEST_ZSTD REQUIRED IMPORTED_TARGET libzstd)
morvex_add_test(AsyncIOTests
    SOURCES IO/AsyncLoaderTests.cpp IO/PakTests.cpp
    DEPS MorvexIO MorvexThreading PkgConfig::IO_TEST_ZSTD
    LABELS threading)
