# The standard streams' repair, the first call of every program's main. It needs nothing else of the
# engine, so the tools that do not carry the engine link it alone.
morvex_add_library(MorvexStandardStreams SOURCES StandardStreams.cpp HEADERS Core/StandardStreams.h)
if(UNIX)
    target_sources(MorvexStandardStreams PRIVATE StandardStreams_Posix.cpp)
elseif(WIN32)
    target_sources(MorvexStandardStreams PRIVATE StandardStreams_Windows.cpp)
endif()

# The platform module and the clocks. The time self-check is a console command, hence the console.
morvex_add_library(MorvexPlatform
    SOURCES
        Platform.cpp
        Timing/PlatformTime.cpp
    HEADERS Core/Platform.h Core/Timing/*.h
    DEPS MorvexFoundation MorvexCVar MorvexStandardStreams
    PRIVATE_DEPS MorvexConsole)
if(LINUX)
    target_sources(MorvexPlatform PRIVATE
        Platform_Linux.cpp
        Timing/PlatformTime_Posix.cpp)
elseif(WIN32)
    target_sources(MorvexPlatform PRIVATE
        Platform_Windows.cpp
        Timing/PlatformTime_Windows.cpp)
    # The known folders (shell32, ole32 for their strings and COM), the registry and the user name
    # (advapi32), the timer resolution (winmm) and the random names of temporary files (bcrypt).
    target_link_libraries(MorvexPlatform PRIVATE shell32 ole32 uuid advapi32 winmm bcrypt)
endif()
