pkg_check_modules(ZLIB_TEST REQUIRED IMPORTED_TARGET zlib)

morvex_add_test(ZipTests
    SOURCES Zip/SimpleZipTests.cpp
    DEPS MorvexZip PkgConfig::ZLIB_TEST
    LABELS zip)
if(TARGET ZipTests)
    if(UNIX)
        target_sources(ZipTests PRIVATE Zip/ZipTestHost_Posix.cpp)
    elseif(WIN32)
        target_sources(ZipTests PRIVATE Zip/ZipTestHost_Windows.cpp)
    endif()
endif()
