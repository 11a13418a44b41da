pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)

morvex_add_library(MorvexZip
    SOURCES Zip/SimpleZip.cpp
    HEADERS Core/Zip/*.h
    DEPS MorvexFoundation
    PRIVATE_DEPS MorvexIO MorvexPlatform PkgConfig::MINIZIP PkgConfig::ZLIB)
if(LINUX)
    target_sources(MorvexZip PRIVATE
        Zip/SimpleZip_Posix.cpp)
elseif(WIN32)
    target_sources(MorvexZip PRIVATE
        Zip/SimpleZip_Windows.cpp)
endif()
