morvex_add_library(MorvexThreading
    SOURCES
        Threading/Threading.cpp
        Threading/ThreadBase.cpp
        Threading/ThreadingEvent.cpp
    HEADERS Core/Threading/*.h
    DEPS MorvexFoundation MorvexCVar
    # The Core.ListThreads declaration links into the command system's list.
    PRIVATE_DEPS MorvexConsole Threads::Threads)
if(LINUX)
    target_sources(MorvexThreading PRIVATE
        Threading/ThreadingPlatform_Linux.cpp)
elseif(WIN32)
    target_sources(MorvexThreading PRIVATE
        Threading/ThreadingPlatform_Windows.cpp)
endif()
