# The profiler's connection, activation and commands. The recording core (zones, rings, timers) sits
# in MorvexFoundation, below every library that marks zones.
morvex_add_library(MorvexProfiler
    SOURCES
        ProfilerConnection/ProfilerConnection.cpp
        ProfilerConnection/ProfilerSystem.cpp
    HEADERS Core/ProfilerConnection/*.h
    DEPS MorvexFoundation
    PRIVATE_DEPS MorvexThreading MorvexConsole MorvexDiagnostics ${CMAKE_DL_LIBS})
if(LINUX)
    target_sources(MorvexProfiler PRIVATE
        ProfilerConnection/ProfilerConnection_Posix.cpp)
elseif(WIN32)
    target_sources(MorvexProfiler PRIVATE
        ProfilerConnection/ProfilerConnection_Windows.cpp)
    target_link_libraries(MorvexProfiler PRIVATE ws2_32 iphlpapi advapi32)
endif()
