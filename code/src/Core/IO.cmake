pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

morvex_add_library(MorvexIO
    SOURCES
        IO/File.cpp
        IO/PlatformFile.cpp
        IO/RawFile.cpp
        IO/FileSystem.cpp
        IO/AsyncLoader.cpp
        IO/FileAsyncIO.cpp
        IO/Pak.cpp
        IO/PakFile.cpp
        IO/Compression.cpp
    HEADERS Core/IO/*.h
    DEPS MorvexFoundation MorvexCVar MorvexPlatform
    PRIVATE_DEPS MorvexThreading MorvexConsole PkgConfig::ZSTD)
if(LINUX)
    target_sources(MorvexIO PRIVATE
        IO/PlatformFile_Linux.cpp
        IO/RawFile_Linux.cpp)
elseif(WIN32)
    target_sources(MorvexIO PRIVATE
        IO/PlatformFile_Windows.cpp
        IO/RawFile_Windows.cpp)
endif()
