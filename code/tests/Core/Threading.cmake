morvex_add_test(ThreadingTests
    SOURCES Threading/ThreadingEventTests.cpp
    DEPS MorvexThreading
    LABELS threading)
if(LINUX AND TARGET ThreadingTests)
    # Linux's mapping: nice values, pthread names and CPU sets, pthread keys.
    target_sources(ThreadingTests PRIVATE Threading/ThreadingTests.cpp)
elseif(WIN32 AND TARGET ThreadingTests)
    target_sources(ThreadingTests PRIVATE Threading/ThreadingTests_Windows.cpp)
endif()
