morvex_add_library(MorvexLocalize
    SOURCES
        Localize/Localize.cpp
        Localize/Localize_Utf8.cpp
        Localize/Localize_Linux.cpp
        Localize/Localize_Files.cpp
    HEADERS Core/Localize/*.h
    DEPS MorvexFoundation MorvexCVar MorvexConsole MorvexIO
    PRIVATE_DEPS MorvexDiagnostics)
