morvex_add_library(MorvexCVar
    SOURCES CVar.cpp
    HEADERS Core/CVar.h
    DEPS MorvexFoundation)

morvex_add_library(MorvexConsole
    SOURCES CmdSystem.cpp CmdStringList.cpp
    HEADERS Core/CmdSystem.h Core/CmdStringList.h
    DEPS MorvexCVar MorvexFoundation)
