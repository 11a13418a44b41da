# Helpers shared by every target of the project: warnings, include paths and test registration.

function(morvex_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# The executable's operator new and delete come from the engine's global heap (not in sanitizer
# builds, where the sanitizer's allocator must see every block).
function(morvex_use_engine_new target)
    if(NOT MORVEX_SANITIZE)
        target_sources(${target} PRIVATE $<TARGET_OBJECTS:MorvexGlobalNew>)
    endif()
endfunction()

# morvex_header_tree(<name> <header>...): an include folder, <build>/include/<name>, that holds only
# the given headers (paths below code/inc, globs allowed), linked to their sources and keeping the
# "Core/..." form of the includes. Returns the folder in MORVEX_HEADER_TREE. Each library exports its
# own tree and nothing else, so a source that includes a header of a library it does not depend on
# does not build.
function(morvex_header_tree name)
    set(tree ${CMAKE_BINARY_DIR}/include/${name})
    # Rebuilt at every configuration, so that a header moved or removed leaves no stale link behind.
    file(REMOVE_RECURSE ${tree})
    file(MAKE_DIRECTORY ${tree})
    set(inc ${PROJECT_SOURCE_DIR}/code/inc)
    foreach(pattern IN LISTS ARGN)
        file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${inc} ${inc}/${pattern})
        if(NOT headers)
            message(FATAL_ERROR "${name}: no header matches ${pattern}")
        endif()
        foreach(header IN LISTS headers)
            get_filename_component(folder ${tree}/${header} DIRECTORY)
            file(MAKE_DIRECTORY ${folder})
            file(CREATE_LINK ${inc}/${header} ${tree}/${header} COPY_ON_ERROR SYMBOLIC)
        endforeach()
    endforeach()
    set(MORVEX_HEADER_TREE ${tree} PARENT_SCOPE)
endfunction()

# morvex_add_library(<name> SOURCES ... [HEADERS ...] [DEPS ...] [PRIVATE_DEPS ...]): a static
# library whose public headers are HEADERS (below code/inc, globs allowed). Its sources and its users
# see those headers and the headers of the libraries it depends on, nothing more.
function(morvex_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    if(ARG_HEADERS)
        morvex_header_tree(${name} ${ARG_HEADERS})
        target_include_directories(${name} PUBLIC ${MORVEX_HEADER_TREE})
    endif()
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    morvex_target_defaults(${name})
endfunction()

# morvex_add_test(<name> SOURCES ... DEPS ...): a GoogleTest executable whose cases are discovered
# when ctest runs (no test binary has to run at build time). Each test links the shared test main,
# which brings the kernel up the way the reporter does.
function(morvex_add_test name)
    if(NOT MORVEX_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "WORKING_DIRECTORY;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE MorvexTestMain ${ARG_DEPS})
    morvex_target_defaults(${name})
    morvex_use_engine_new(${name})
    # GCC 12 warns wrongly (-Wrestrict, only when optimising) about the standard library's own copy
    # inside `"text" + std::to_string(n)` and the like, which the tests write often (GCC bug 105329).
    # The warning is silenced for the tests alone, and only for that compiler.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${name} PRIVATE -Wno-restrict)
    endif()
    if(NOT ARG_WORKING_DIRECTORY)
        set(ARG_WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    endif()
    set(properties TIMEOUT 300)
    if(ARG_LABELS)
        list(APPEND properties LABELS "${ARG_LABELS}")
    endif()
    # Cases that share something of the whole machine or session (a named kernel object) run one at
    # a time, also against other suites naming the same lock.
    if(ARG_RESOURCE_LOCK)
        list(APPEND properties RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
    endif()
    # Listing the cases starts the program (under Wine for the Windows build) on a machine that may be
    # busy with other tests: the default 5 s is too short there.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY}
                         PROPERTIES ${properties})
endfunction()
