morvex_add_test(LocalizeTests
    SOURCES Localize/LocalizeTests.cpp
    DEPS MorvexLocalize MorvexDiagnostics)
