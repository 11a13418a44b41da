# The lock-free lists and pools, and the task graph built on them.
morvex_add_library(MorvexTaskGraph
    SOURCES
        TaskGraph/LockFreeList.cpp
        TaskGraph/LockFreeOnceIndexedPagedAllocator.cpp
        TaskGraph/LockFreePool.cpp
        TaskGraph/TaskGraph.cpp
        TaskGraph/TaskGraphSelfTest.cpp
    HEADERS Core/TaskGraph/*.h
    DEPS MorvexFoundation MorvexThreading
    # The Core.TaskGraph.Test declaration links into the command system's list.
    PRIVATE_DEPS MorvexConsole Threads::Threads)
