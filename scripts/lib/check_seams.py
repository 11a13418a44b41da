#!/usr/bin/env python3
"""The platform seams of the tree, checked without a build (scripts/check-seams.sh).

Rules (each failure is printed as "file:line: rule: detail"):
  os-header     a POSIX or Windows header (unistd.h, sys/*, pthread.h, windows.h, winsock2.h,
                processthreadsapi.h, ...) or an intrinsics header included by a shared file
  intrinsic     a compiler intrinsic (__builtin_ia32_*, __builtin_clz*, _mm_*, __rdtsc, ...) in a
                shared file; Core/Compiler.h is the one place for them
  os-type       an operating system's type (pthread_t, pid_t, sockaddr, HANDLE, DWORD, SOCKET,
                HWND, ...) in a shared file
  os-ifdef      a preprocessor test of the operating system (_WIN32, __linux__, __unix__, ...) in a
                shared file or a test: each platform's code goes in its own file behind a seam (tests
                of the compiler, __GNUC__ or __MINGW32__, are the compiler's matter, not this rule's)
  file-mode     an octal file mode (0700, 0600, ...) in a shared file: DirAccess and the platform
                files say what a mode means
  cmake-block   a platform file (*_Linux.*, *_Posix.*, *_Windows.*) named outside a platform block
                of a CMake file (if(LINUX), if(UNIX), if(WIN32), ...)
  cmake-win32   a Linux or POSIX block of a CMake file without a WIN32 branch beside it
                (elseif(WIN32), empty or not)
Shared files are the sources and headers below code/src, code/inc and code/tools, except platform
files, Core/Compiler.h, and what CMake builds only inside a platform block (a tool folder added by
add_subdirectory there, headers exported there). Platform files (*_Linux, *_Posix, *_Windows) may
include their system's headers and use its types. Tests, built for Linux and Windows, are held to
the CMake rules and os-ifdef; benchmarks and fuzzers, Linux only, to the CMake rules. Which library may include which header is enforced by the build:
each library sees only its own headers and those of the libraries it depends on.
"""

import os
import re
import sys
import tempfile

PLATFORM_FILE = re.compile(r"_(Linux|Posix|Windows)(Tests)?\.[A-Za-z.]+$")
PLATFORM_NAME_IN_CMAKE = re.compile(r"[\w./${}-]*_(Linux|Posix|Windows)(Tests)?\.(c|cc|cpp|h|cmake)\b")
PLATFORM_CONDITION = re.compile(r"\b(LINUX|UNIX|WIN32|APPLE|MINGW|MSVC|CYGWIN|CMAKE_SYSTEM_NAME)\b")
POSIX_CONDITION = re.compile(r"\b(LINUX|UNIX)\b")
WIN32_CONDITION = re.compile(r"\bWIN32\b")
SOURCE_EXTENSIONS = (".c", ".cc", ".cpp", ".h", ".hpp", ".inl")
SHARED_ROOTS = ("code/src", "code/inc", "code/tools")
TEST_ROOTS = ("code/tests",)
COMPILER_HEADER = "code/inc/Core/Compiler.h"

OS_HEADER = re.compile(
    r"^\s*#\s*include\s*[<\"]("
    r"unistd\.h|sys/[\w/.]+|pthread\.h|signal\.h|fcntl\.h|dlfcn\.h|netinet/[\w/.]+|arpa/[\w/.]+|"
    r"poll\.h|netdb\.h|dirent\.h|termios\.h|pwd\.h|grp\.h|sched\.h|semaphore\.h|spawn\.h|syslog\.h|"
    r"link\.h|elf\.h|execinfo\.h|ucontext\.h|linux/[\w/.]+|X11/[\w/.]+|"
    r"windows\.h|winsock2?\.h|ws2tcpip\.h|winbase\.h|winuser\.h|shlobj\.h|shellapi\.h|dbghelp\.h|"
    r"tlhelp32\.h|psapi\.h|io\.h|process\.h|direct\.h|win\w*\.h|ws2\w*\.h|mswsock\.h|iphlpapi\.h|"
    r"knownfolders\.h|shlwapi\.h|objbase\.h|combaseapi\.h|commctrl\.h|userenv\.h|ntstatus\.h|afunix\.h|"
    r"(processthreads|synch|memory|file|handle|sysinfo|errhandling|libloader|debug|profile|realtime)api\.h|"
    r"intrin\.h|x86intrin\.h|immintrin\.h|emmintrin\.h|xmmintrin\.h|cpuid\.h"
    r")[>\"]",
    re.IGNORECASE)
INTRINSIC = re.compile(
    r"\b(__builtin_ia32_\w+|__builtin_(clz|ctz|popcount|ffs|parity|prefetch)\w*|_mm_\w+|__rdtsc\w*|"
    r"__cpuid\w*|__get_cpuid\w*|_BitScan\w+|_Interlocked\w+|__debugbreak|_ReadWriteBarrier)\b")
OS_TYPE = re.compile(
    r"\b(pthread_t|pthread_\w+_t|pid_t|uid_t|gid_t|mode_t|sigset_t|siginfo_t|ucontext_t|socklen_t|"
    r"fd_set|sem_t|sockaddr(_in6?|_storage|_un)?|HANDLE|HMODULE|HINSTANCE|HWND|HKEY|DWORD|SOCKET|LPVOID|"
    r"WPARAM|LPARAM|LRESULT|HRESULT|NTSTATUS|LPCWSTR|LPWSTR|LPCSTR|LPSTR|WCHAR|OVERLAPPED|FILETIME|"
    r"SYSTEMTIME|LARGE_INTEGER|CRITICAL_SECTION|SRWLOCK|CONDITION_VARIABLE|SECURITY_ATTRIBUTES|WSADATA|"
    r"STARTUPINFOW?|PROCESS_INFORMATION|WIN32_FIND_DATAW?)\b|\bstruct\s+(stat|sigaction|dirent)\b|\bDIR\s*\*")
PLATFORM_IFDEF = re.compile(
    r"^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b(_WIN32|_WIN64|__CYGWIN__|__linux\w*|__gnu_linux__|__unix\w*|"
    r"__APPLE__|__MACH__|__FreeBSD__)\b")
FILE_MODE = re.compile(r"(?<![\w.'])0[0-7]{3}\b")


def strip_comments_and_strings(text):
    """The text with comments and string and character literals blanked, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator (1'000)
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def cmake_commands(text):
    """(line, name, argument text) of each command of a CMake file, comments removed."""
    commands = []
    i, n, line = 0, len(text), 1
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif c == "#":
            while i < n and text[i] != "\n":
                i += 1
        elif c.isalpha() or c == "_":
            m = re.match(r"([A-Za-z_]\w*)\s*\(", text[i:])
            if not m:
                i += 1
                continue
            start_line = line
            j = i + m.end()
            depth, args = 1, []
            while j < n and depth:
                ch = text[j]
                if ch == "#" and (j == 0 or text[j - 1] in " \t\n"):
                    while j < n and text[j] != "\n":
                        j += 1
                    continue
                if ch == '"':
                    k = j + 1
                    while k < n and text[k] != '"':
                        k += 2 if text[k] == "\\" else 1
                    args.append(text[j:k + 1])
                    line += text[j:k + 1].count("\n")
                    j = k + 1
                    continue
                if ch == "(":
                    depth += 1
                elif ch == ")":
                    depth -= 1
                    if depth == 0:
                        break
                if ch == "\n":
                    line += 1
                args.append(ch)
                j += 1
            commands.append((start_line, m.group(1).lower(), "".join(args)))
            i = j + 1
        else:
            i += 1
    return commands


class Checker:
    def __init__(self, root):
        self.root = root
        self.failures = []
        self.platform_dirs = set()  # folders CMake builds only inside a platform block
        self.platform_headers = set()  # headers exported only inside a platform block

    def fail(self, path, line, rule, detail):
        self.failures.append("%s:%d: %s: %s" % (path, line, rule, detail))

    def cmake_files(self):
        for base, dirs, files in os.walk(os.path.join(self.root, "code")):
            dirs.sort()
            for name in sorted(files):
                if name == "CMakeLists.txt" or name.endswith(".cmake"):
                    yield os.path.join(base, name)
        for extra in ("CMakeLists.txt",):
            if os.path.exists(os.path.join(self.root, extra)):
                yield os.path.join(self.root, extra)
        cmake_dir = os.path.join(self.root, "cmake")
        if os.path.isdir(cmake_dir):
            for name in sorted(os.listdir(cmake_dir)):
                if name.endswith(".cmake"):
                    yield os.path.join(cmake_dir, name)

    def check_cmake(self, path):
        rel = os.path.relpath(path, self.root)
        with open(path, encoding="utf-8") as f:
            commands = cmake_commands(f.read())
        own_platform_file = PLATFORM_FILE.search(os.path.basename(path)) is not None
        # A stack of open if-chains: [line, has a POSIX branch, has a WIN32 branch, current branch
        # is a platform branch].
        chains = []
        in_platform = lambda: own_platform_file or any(chain[3] for chain in chains)
        top_level_outside = 0
        for line, name, args in commands:
            if name == "if":
                is_platform = PLATFORM_CONDITION.search(args) is not None
                chains.append([line, bool(POSIX_CONDITION.search(args)), bool(WIN32_CONDITION.search(args)),
                               is_platform])
                continue
            if name in ("elseif", "else") and chains:
                chain = chains[-1]
                if name == "elseif":
                    chain[3] = PLATFORM_CONDITION.search(args) is not None
                    chain[1] = chain[1] or bool(POSIX_CONDITION.search(args))
                    chain[2] = chain[2] or bool(WIN32_CONDITION.search(args))
                else:
                    # else() of a platform chain is as platform-specific as its if().
                    chain[3] = chain[1] or chain[2]
                continue
            if name == "endif" and chains:
                chain = chains.pop()
                if chain[1] and not chain[2]:
                    self.fail(rel, chain[0], "cmake-win32",
                              "a Linux/POSIX block without a WIN32 branch beside it (add elseif(WIN32))")
                continue
            for m in PLATFORM_NAME_IN_CMAKE.finditer(args):
                if not in_platform():
                    self.fail(rel, line, "cmake-block",
                              "platform file %s named outside a platform block" % m.group(0))
            if in_platform():
                folder = os.path.dirname(path)
                if name == "add_subdirectory":
                    sub = args.split()[0] if args.split() else ""
                    self.platform_dirs.add(os.path.normpath(os.path.join(folder, sub)))
                if name in ("morvex_header_tree", "morvex_add_library"):
                    for header in re.findall(r"[\w/]+\.h\b", args):
                        self.platform_headers.add(os.path.normpath(os.path.join(self.root, "code/inc", header)))
            elif name not in ("find_package", "message", "return", "set", "include_guard",
                              "cmake_minimum_required", "project"):
                top_level_outside += 1
        # A CMakeLists.txt that builds nothing outside platform blocks declares its folder platform-only.
        if os.path.basename(path) == "CMakeLists.txt" and top_level_outside == 0 and commands:
            if any(name == "if" and PLATFORM_CONDITION.search(args) for _, name, args in commands):
                self.platform_dirs.add(os.path.normpath(os.path.dirname(path)))

    def is_platform_source(self, path):
        if PLATFORM_FILE.search(os.path.basename(path)):
            return True
        if os.path.normpath(path) in self.platform_headers:
            return True
        folder = os.path.normpath(os.path.dirname(path))
        return any(folder == d or folder.startswith(d + os.sep) for d in self.platform_dirs)

    def check_source(self, path, test=False):
        rel = os.path.relpath(path, self.root)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        is_compiler_header = rel.replace(os.sep, "/") == COMPILER_HEADER
        code = strip_comments_and_strings(text)
        if not is_compiler_header:
            for number, line in enumerate(code.split("\n"), 1):
                m = PLATFORM_IFDEF.match(line)
                if m:
                    self.fail(rel, number, "os-ifdef", "a test of %s belongs in a platform file" % m.group(2))
        if test:
            return
        for number, raw in enumerate(text.split("\n"), 1):
            m = OS_HEADER.match(raw)
            if m and not is_compiler_header:
                self.fail(rel, number, "os-header", "<%s> belongs in a platform file" % m.group(1))
        for number, line in enumerate(code.split("\n"), 1):
            if line.lstrip().startswith("#"):
                if re.match(r"\s*#\s*include", line):
                    continue
            if not is_compiler_header:
                for m in INTRINSIC.finditer(line):
                    self.fail(rel, number, "intrinsic", "%s belongs behind Core/Compiler.h or <bit>" % m.group(0))
            for m in OS_TYPE.finditer(line):
                self.fail(rel, number, "os-type", "%s belongs in a platform file" % m.group(0))
            for m in FILE_MODE.finditer(line):
                self.fail(rel, number, "file-mode", "file mode %s: use a portable name (DirAccess)" % m.group(0))

    def run(self):
        for path in self.cmake_files():
            self.check_cmake(path)
        for top in SHARED_ROOTS:
            for base, dirs, files in os.walk(os.path.join(self.root, top)):
                dirs.sort()
                for name in sorted(files):
                    path = os.path.join(base, name)
                    if name.endswith(SOURCE_EXTENSIONS) and not self.is_platform_source(path):
                        self.check_source(path)
        for top in TEST_ROOTS:
            for base, dirs, files in os.walk(os.path.join(self.root, top)):
                dirs.sort()
                for name in sorted(files):
                    path = os.path.join(base, name)
                    if name.endswith(SOURCE_EXTENSIONS) and not self.is_platform_source(path):
                        self.check_source(path, test=True)
        return self.failures


# The self-test: each bad tree must fail with its rule, the good tree must pass.
GOOD_CMAKE = """morvex_add_library(MorvexX SOURCES X.cpp HEADERS Core/X.h)
if(LINUX)
    target_sources(MorvexX PRIVATE X_Linux.cpp)
elseif(WIN32)
    target_sources(MorvexX PRIVATE X_Windows.cpp)
endif()
if(LINUX)
    add_subdirectory(LinuxTool)
elseif(WIN32)
endif()
"""
GOOD_TREE = {
    "code/src/CMakeLists.txt": GOOD_CMAKE,
    "code/src/X.cpp": '#include "Core/X.h"\n// unistd.h, pthread_t and 0700 in a comment are fine\n'
                      'const char* kText = "DWORD 0755 __builtin_clz";\nint Y() { return 1\'000; }\n',
    "code/src/X_Linux.cpp": "#include <unistd.h>\n#include <sys/stat.h>\npid_t P() { return getpid(); }\n",
    "code/src/X_Windows.cpp": "#include <winsock2.h>\n#include <windows.h>\n#include <processthreadsapi.h>\n"
                              "#ifdef _WIN64\n#endif\nDWORD D(HWND w, SOCKET s) { HANDLE h = nullptr; return 0; }\n",
    "code/inc/Core/X_Windows.h": "#pragma once\n#include <windows.h>\nstruct W { HANDLE handle; CRITICAL_SECTION lock; };\n",
    "code/tests/XTests.cpp": "// #ifdef _WIN32 in a comment is fine\nconst char* kText = \"#if defined(__linux__)\";\n",
    "code/tests/XTests_Windows.cpp": "#include <windows.h>\n#ifdef _WIN32\n#endif\n",
    "code/src/LinuxTool/main.cpp": "#include <unistd.h>\nint main() { return 0; }\n",
    "code/inc/Core/X.h": "#pragma once\nint Y();\n",
    "code/inc/Core/Compiler.h": "#pragma once\n#include <x86intrin.h>\ninline void P() { __builtin_ia32_pause(); }\n",
}
BAD_CASES = [
    ("os-header", "code/src/Bad.cpp", "#include <unistd.h>\n"),
    ("os-header", "code/src/Bad.cpp", "#include <sys/socket.h>\n"),
    ("os-header", "code/inc/Core/Bad.h", "#include <pthread.h>\n"),
    ("os-header", "code/src/Bad.cpp", "#include <netinet/in.h>\n"),
    ("os-header", "code/src/Bad.cpp", "#include <Windows.h>\n"),
    ("os-header", "code/src/Bad.cpp", "#include <winsock2.h>\n"),
    ("os-header", "code/inc/Core/Bad.h", "#include <synchapi.h>\n"),
    ("os-header", "code/tools/Tool/main.cpp", "#include <signal.h>\n"),
    ("intrinsic", "code/src/Bad.cpp", "void F() { __builtin_ia32_pause(); }\n"),
    ("intrinsic", "code/src/Bad.cpp", "int F(unsigned long long v) { return __builtin_clzll(v); }\n"),
    ("intrinsic", "code/src/Bad.cpp", "void F() { _mm_pause(); }\n"),
    ("intrinsic", "code/src/Bad.cpp", "unsigned long long F() { return __rdtsc(); }\n"),
    ("os-type", "code/inc/Core/Bad.h", "struct S { pthread_t thread; };\n"),
    ("os-type", "code/src/Bad.cpp", "void F(HANDLE h);\n"),
    ("os-type", "code/inc/Core/Bad.h", "struct S { SOCKET socket; };\n"),
    ("os-type", "code/src/Bad.cpp", "void F(HWND window, DWORD flags);\n"),
    ("os-type", "code/inc/Core/Bad.h", "struct S { CRITICAL_SECTION lock; };\n"),
    ("os-ifdef", "code/src/Bad.cpp", "#ifdef _WIN32\n#endif\n"),
    ("os-ifdef", "code/inc/Core/Bad.h", "#if defined(__linux__) || defined(__APPLE__)\n#endif\n"),
    ("os-ifdef", "code/tests/BadTests.cpp", "#ifndef _WIN32\n#endif\n"),
    ("os-type", "code/src/Bad.cpp", "void F(const sockaddr* a);\n"),
    ("os-type", "code/inc/Core/Bad.h", "struct S { struct sigaction old; };\n"),
    ("file-mode", "code/inc/Core/Bad.h", "constexpr unsigned kMode = 0700;\n"),
    ("cmake-block", "code/src/Bad.cmake", "morvex_add_library(B SOURCES B.cpp B_Linux.cpp)\n"),
    ("cmake-block", "code/tests/Bad.cmake", "morvex_add_test(BTests SOURCES B_LinuxTests.cpp)\n"),
    ("cmake-block", "code/src/Bad.cmake", "if(FOO)\n    target_sources(B PRIVATE B_Posix.cpp)\nendif()\n"),
    ("cmake-block", "code/src/Bad.cmake", "target_sources(B PRIVATE B_Windows.cpp)\n"),
    ("cmake-win32", "code/src/Bad.cmake", "if(LINUX)\n    target_sources(B PRIVATE B_Linux.cpp)\nendif()\n"),
]


def write_tree(root, files):
    for rel, content in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)


def self_test():
    problems = []
    with tempfile.TemporaryDirectory(prefix="check-seams.") as root:
        write_tree(root, GOOD_TREE)
        failures = Checker(root).run()
        if failures:
            problems.append("the good tree fails:\n  " + "\n  ".join(failures))
    for rule, rel, content in BAD_CASES:
        with tempfile.TemporaryDirectory(prefix="check-seams.") as root:
            write_tree(root, GOOD_TREE)
            write_tree(root, {rel: content})
            failures = Checker(root).run()
            if not any((": %s: " % rule) in f and f.startswith(rel + ":") for f in failures):
                problems.append("%s with %r is not reported as %s (got %s)" % (rel, content, rule, failures))
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.getcwd()
    problems = self_test()
    if problems:
        print("check-seams: the self-test fails:\n" + "\n".join(problems))
        return 2
    failures = Checker(root).run()
    for failure in failures:
        print(failure)
    if failures:
        print("check-seams: %d problem(s); the rules are at the top of scripts/lib/check_seams.py" % len(failures))
        return 1
    print("check-seams: %d bad snippets caught by the self-test; the tree keeps its seams" % len(BAD_CASES))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
