morvex_add_test(PlatformTests
    SOURCES Timing/PlatformTimeTests.cpp
    DEPS MorvexPlatform MorvexConsole)
if(LINUX AND TARGET PlatformTests)
    # Linux's mapping: XDG folders, /etc/os-release, passwd, mode 0600, fork with closed descriptors.
    target_sources(PlatformTests PRIVATE PlatformTests.cpp)
elseif(WIN32 AND TARGET PlatformTests)
    target_sources(PlatformTests PRIVATE PlatformTests_Windows.cpp)
    target_link_libraries(PlatformTests PRIVATE advapi32 shell32 ole32 uuid)
endif()
