# The reporter's log file.
morvex_add_library(MorvexFileLog
    SOURCES FileLog.cpp
    HEADERS Core/FileLog.h
    DEPS MorvexFoundation MorvexCVar MorvexPlatform MorvexIO)
