pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)

morvex_add_library(MorvexZip
    SOURCES Zip/SimpleZip.cpp Zip/SimpleZip_Posix.cpp
    HEADERS Core/Zip/*.h
    DEPS MorvexFoundation
    PRIVATE_DEPS MorvexIO MorvexPlatform PkgConfig::MINIZIP PkgConfig::ZLIB)
