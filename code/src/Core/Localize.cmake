morvex_add_library(MorvexLocalize
    SOURCES
        Localize/Localize.cpp
        Localize/Localize_Utf8.cpp
        Localize/Localize_Files.cpp
    HEADERS Core/Localize/*.h
    DEPS MorvexFoundation MorvexCVar MorvexConsole MorvexIO
    PRIVATE_DEPS MorvexDiagnostics)
if(LINUX)
    target_sources(MorvexLocalize PRIVATE
        Localize/Localize_Linux.cpp)
elseif(WIN32)
    target_sources(MorvexLocalize PRIVATE
        Localize/Localize_Windows.cpp)
endif()
