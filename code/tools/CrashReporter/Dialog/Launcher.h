#pragma once
// Starting outside programs from the crash dialog: the game's launcher (repair button) and the
// desktop's opener for the report folder. Free of any toolkit so that it can be tested on its own.

namespace Morvex::CrashDialog
{
// Starts `program` with the argument vector `argv` (argv[0] included, null-terminated) directly,
// never through a shell, inheriting the environment and the working directory, and does not wait
// for it. With `searchPath` a bare name is looked up in PATH; otherwise `program` is used as the
// path it is (relative to the working directory when not absolute). On success stores the child's
// process id in `pidOut` (when not null) and returns 0; otherwise returns an errno value (ENOENT
// for a null or empty program). A program that exists but cannot be executed reports the exec
// failure's errno.
// Linux: ignored signals and the caller's signal mask are reset for the child; with `pidOut` the
// caller owns the reaping.
// Windows: the arguments are joined into one command line quoted so that the usual C runtime
// parsing gives back exactly `argv`; a bare name is looked up in PATH only (with ".exe" added when
// it has no extension), never in the working directory; no handle is inherited and nothing is left
// to reap. System errors are mapped to errno values (a missing file ENOENT, no access EACCES, not a
// program ENOEXEC, a name that is not UTF-8 EINVAL).
int SpawnProgram(const char* program, const char* const* argv, bool searchPath, int* pidOut);

// Starts the launcher at `path` with `path` as its only argument (argv[0]); the launcher's own
// start of the game is its business, so the child is not waited for. Returns as SpawnProgram.
int StartLauncher(const char* path);
} // namespace Morvex::CrashDialog
