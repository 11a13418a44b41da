morvex_add_test(LockFreeTests
    SOURCES TaskGraph/LockFreeListTests.cpp TaskGraph/LockFreePoolTests.cpp TaskGraph/LockFreeTestSupport.cpp
    DEPS MorvexTaskGraph
    LABELS threading)
morvex_add_test(TaskGraphTests
    SOURCES TaskGraph/TaskGraphTests.cpp TaskGraph/LockFreeTestSupport.cpp
    DEPS MorvexTaskGraph MorvexConsole
    LABELS threading)
