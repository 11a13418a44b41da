# Labelled "threading": threads symbolise at the same time, so the suite also runs under TSan.
if(LINUX)
    # ELF files, libdw, dladdr and the leak probe's run: Linux's own.
    morvex_add_test(StackTraceTests
        SOURCES Diagnostics/StackTraceTests.cpp
        DEPS MorvexDiagnostics MorvexConsole MorvexTestSupport Threads::Threads
        LABELS threading)
    if(MORVEX_BUILD_TESTS)
        # The leak report of a real run under --debug-heap (the probe is made by Foundation.cmake).
        target_compile_definitions(StackTraceTests PRIVATE LEAK_PROBE_PATH="$<TARGET_FILE:MemoryLeakProbe>")
        add_dependencies(StackTraceTests MemoryLeakProbe)
    endif()
elseif(WIN32)
    morvex_add_test(StackTraceTests
        SOURCES Diagnostics/StackTraceTests_Windows.cpp Diagnostics/ModuleImageTests_Windows.cpp
        DEPS MorvexDiagnostics MorvexTestSupport)
    if(MORVEX_BUILD_TESTS)
        # dbghelp names frames from DWARF 4 (under Wine; real Windows reads PDB files only).
        target_compile_options(StackTraceTests PRIVATE -g -gdwarf-4)

        # A DLL with nothing but its export table to be named by (stripped after linking), and the
        # same source built by clang and lld with a PDB file. Their CodeView records as readers we
        # did not write print them (llvm-readobj, llvm-pdbutil) go into text files the suite
        # compares with its own reading; without those tools the comparison is skipped.
        set(probe_dir ${CMAKE_CURRENT_BINARY_DIR}/stack-probe)
        set(probe_src ${CMAKE_CURRENT_SOURCE_DIR}/Diagnostics/StackProbeDll_Windows.cpp)
        add_library(StackProbeDll MODULE ${probe_src})
        set_target_properties(StackProbeDll PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${probe_dir})
        target_link_options(StackProbeDll PRIVATE -static-libgcc)
        morvex_target_defaults(StackProbeDll)
        add_custom_command(TARGET StackProbeDll POST_BUILD
            COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:StackProbeDll>)
        add_dependencies(StackTraceTests StackProbeDll)
        target_compile_definitions(StackTraceTests PRIVATE STACK_PROBE_DLL="$<TARGET_FILE:StackProbeDll>")

        find_program(MORVEX_LLVM_READOBJ NAMES llvm-readobj llvm-readobj-14)
        find_program(MORVEX_LLVM_PDBUTIL NAMES llvm-pdbutil llvm-pdbutil-14)
        find_program(MORVEX_CLANG NAMES clang clang-14)
        find_program(MORVEX_LLD NAMES ld.lld ld.lld-14)
        set(probe_outputs "")
        set(readobj_txt "")
        set(clang_dll "")
        if(MORVEX_LLVM_READOBJ)
            add_custom_command(OUTPUT ${probe_dir}/StackProbeDll.readobj.txt
                COMMAND sh -c "'${MORVEX_LLVM_READOBJ}' --coff-debug-directory \"$1\" > \"$2\"" sh
                        $<TARGET_FILE:StackProbeDll> ${probe_dir}/StackProbeDll.readobj.txt
                DEPENDS StackProbeDll VERBATIM)
            set(readobj_txt ${probe_dir}/StackProbeDll.readobj.txt)
            list(APPEND probe_outputs ${readobj_txt})
        endif()
        if(MORVEX_LLVM_READOBJ AND MORVEX_LLVM_PDBUTIL AND MORVEX_CLANG AND MORVEX_LLD)
            set(clang_dll ${probe_dir}/StackProbeClang.dll)
            add_custom_command(OUTPUT ${clang_dll} ${probe_dir}/StackProbeClang.pdb
                    ${probe_dir}/StackProbeClang.readobj.txt ${probe_dir}/StackProbeClang.pdbutil.txt
                COMMAND ${MORVEX_CLANG} --target=x86_64-w64-mingw32 --sysroot=/usr/x86_64-w64-mingw32
                        -D_WIN32_WINNT=0x0A00 -O2 -gcodeview -shared -fuse-ld=lld
                        -L/usr/lib/gcc/x86_64-w64-mingw32/12-posix -static-libgcc -Wl,--pdb=
                        -Wl,-Xlink=-pdbaltpath:%_PDB% ${probe_src} -o ${clang_dll}
                COMMAND sh -c "'${MORVEX_LLVM_READOBJ}' --coff-debug-directory \"$1\" > \"$2\"" sh
                        ${clang_dll} ${probe_dir}/StackProbeClang.readobj.txt
                COMMAND sh -c "'${MORVEX_LLVM_PDBUTIL}' dump --summary \"$1\" > \"$2\"" sh
                        ${probe_dir}/StackProbeClang.pdb ${probe_dir}/StackProbeClang.pdbutil.txt
                DEPENDS ${probe_src} VERBATIM)
            list(APPEND probe_outputs ${clang_dll})
        endif()
        target_compile_definitions(StackTraceTests PRIVATE STACK_PROBE_READOBJ="${readobj_txt}"
                                                           STACK_PROBE_CLANG_DLL="${clang_dll}")
        add_custom_target(StackProbeSignatures DEPENDS ${probe_outputs})
        add_dependencies(StackTraceTests StackProbeSignatures)
    endif()
endif()
