morvex_add_library(MorvexData
    SOURCES SharedString.cpp Containers/Dict.cpp Containers/DictAllocator.cpp
    HEADERS Core/SharedString.h Core/Containers/*.h
    DEPS MorvexFoundation MorvexCVar MorvexConsole)
