morvex_add_test(LocalizeTests
    SOURCES Localize/LocalizeTests.cpp
    DEPS MorvexLocalize MorvexDiagnostics)
if(TARGET LocalizeTests)
    if(WIN32)
        target_compile_definitions(LocalizeTests PRIVATE MORVEX_TEST_LOCALE_FROM_ENVIRONMENT=0
            MORVEX_TEST_QUALIFIED_FRAME_NAMES=0 MORVEX_TEST_NAMES_WITHOUT_DEBUG_INFO=0)
        # The unknown-key report names the test's frames: dbghelp reads DWARF 4 (Wine's no DWARF 5).
        target_compile_options(LocalizeTests PRIVATE -g -gdwarf-4)
    else()
        target_compile_definitions(LocalizeTests PRIVATE MORVEX_TEST_LOCALE_FROM_ENVIRONMENT=1
            MORVEX_TEST_QUALIFIED_FRAME_NAMES=1 MORVEX_TEST_NAMES_WITHOUT_DEBUG_INFO=1)
    endif()
    # The session's locale, set for a whole run: Linux reads LC_ALL in the process, Wine turns the
    # LC_ALL it starts with into the user's locale.
    foreach(case "de_DE.UTF-8=german" "zh_TW.UTF-8=tchinese" "zh_CN.UTF-8=chinese" "pt_BR.UTF-8=english")
        string(REPLACE "=" ";" parts "${case}")
        list(GET parts 0 locale)
        list(GET parts 1 language)
        add_test(NAME LocalizeSystem.SessionLocale.${locale}
                 COMMAND LocalizeTests --gtest_filter=LocalizeSystem.SystemLanguageOfTheSession)
        set_tests_properties(LocalizeSystem.SessionLocale.${locale} PROPERTIES
            ENVIRONMENT "LC_ALL=${locale};MORVEX_TEST_EXPECTED_LANGUAGE=${language}")
    endforeach()
endif()
