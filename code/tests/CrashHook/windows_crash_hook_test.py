#!/usr/bin/env python3
"""The crash hook of Windows games as a whole, under Wine, against the Linux Collector.

    windows_crash_hook_test.py --game build-windows/bin/CrashDemoGame.exe --bin build-windows/bin
                               --emulator /usr/lib/wine/wine64 --collector build/bin/Collector

For each way of crashing (an access violation on a worker thread, a stack overflow, abort, a C++
exception nobody catches) the example game runs with the hook pointing at the Windows writer and
reporter (--silent): it must end with its exception's code, the writer must say it wrote the dump,
and the report must arrive at the Collector with the dump, the game's log and attachment, and the
annotations in Additional. The dump that arrived is read by Debian's lldb (the game's exe as the
target): the crashing thread's backtrace names the game's functions and the exception code; its
annotations stream is read here. Then the other paths: a writer missing at install (the game still
ends with its code, no dump, no hang), two threads crashing at once (one dump), an exception the
game catches (no dump, a normal end), a writer a Windows program tries to move away or delete while
the game runs (it stays, and writes the dump) and a reporter missing (the dump is still written).

Exit code 0 when every case passed, 1 otherwise, 77 when a program it needs is missing.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "CrashReporter"))
from windows_send_test import Collector, Failure, check, upload  # noqa: E402

SKIP = 77
LLDB = "/usr/bin/lldb"
ANNOTATIONS_STREAM = 0x4D580001

# (crash mode, thread, exit code as the emulator reports it (the exception code's low byte; abort's
# 3), the exception code lldb names, functions the crashing thread's backtrace must name)
CRASHES = [
    ("segv", "worker", 0x05, "0xc0000005", ["CrashDemo_WriteThroughNull", "UpdateLevel", "RenderThread"]),
    ("stack-overflow", "worker", 0xFD, "0xc00000fd", ["CrashDemo_Recurse"]),
    ("abort", "main", 3, "0x40000015", ["CrashDemo_Crash", "UpdateLevel", "main"]),
    # A C++ exception nobody catches: std::terminate, then abort.
    ("throw", "worker", 3, "0x40000015", ["terminate", "CrashDemo_Crash", "UpdateLevel", "RenderThread"]),
]


def native(path):
    # Wine shows the Linux root as drive Z:.
    return "Z:" + os.path.abspath(path)


class Setup:
    def __init__(self, args, root):
        self.args = args
        self.root = root
        self.env = dict(os.environ)
        self.env.setdefault("WINEDEBUG", "-all")
        self.env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        # No dialog in the silent runs, whatever the machine's display.
        self.env["DISPLAY"] = ""
        self.env["WAYLAND_DISPLAY"] = ""

    def app(self, name, collector):
        """A folder of the reporter's own (the writer starts it there, and it reads its
        crash-reporter.cfg there): the reporter, the writer and what they load, copied."""
        app = os.path.join(self.root, name, "app")
        os.makedirs(app)
        for f in ("CrashReporter.exe", "CrashDumpWriter.exe", "ca-certificates.crt"):
            shutil.copy(os.path.join(self.args.bin, f), app)
        shutil.copytree(os.path.join(self.args.bin, "strings"), os.path.join(app, "strings"))
        if collector is not None:
            with open(os.path.join(app, "crash-reporter.cfg"), "w") as f:
                f.write('set crash_url "%s"\nset ElasticsearchUrl "%s"\nset retry_count 3\nset retry_wait_sec 1\n'
                        % (collector.url("/submit/"), collector.url("/events/prod/")))
        return app

    def game(self, name, extra):
        """Runs the game to its end; returns (exit code, its standard error, seconds). Its standard
        error goes to a file: the reporter the writer starts inherits it and may outlive the game,
        and only the game's end is waited for."""
        case = os.path.join(self.root, name)
        os.makedirs(case, exist_ok=True)
        errors = os.path.join(case, "game-stderr.txt")
        started = time.monotonic()
        with open(errors, "w") as err:
            p = subprocess.Popen([self.args.emulator, os.path.abspath(self.args.game),
                                  "--dumps", native(os.path.join(case, "dumps")),
                                  "--user", native(os.path.join(case, "user")), "--silent"] + extra,
                                 cwd=case, env=self.env, stdin=subprocess.DEVNULL, stdout=err, stderr=err)
            try:
                code = p.wait(timeout=180)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                raise Failure("%s: the game did not end within three minutes" % name)
        seconds = time.monotonic() - started
        with open(errors, errors="replace") as f:
            return subprocess.CompletedProcess(p.args, code, "", f.read()), seconds


def lldb_backtrace(exe, dump):
    r = subprocess.run(["timeout", "120", LLDB, "--batch", "-o", 'target create "%s" --core "%s"' % (exe, dump),
                        "-o", "bt 20"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       errors="replace")
    # The backtrace itself: lldb's own complaints (its Python, DWARF ranges of the runtime) aside.
    lines = r.stdout.splitlines()
    start = next((i for i, line in enumerate(lines) if line.startswith("(lldb) bt")), len(lines))
    return "\n".join(line for line in lines[start:] if not line.startswith("error: "))


def annotations(dump):
    """The annotations stream of a minidump: [(key, value)], or None when it has none."""
    with open(dump, "rb") as f:
        data = f.read()
    check(data[:4] == b"MDMP", "a minidump's signature")
    count, directory = struct.unpack_from("<II", data, 8)
    for i in range(count):
        kind, size, rva = struct.unpack_from("<III", data, directory + 12 * i)
        if kind != ANNOTATIONS_STREAM:
            continue
        version, n = struct.unpack_from("<II", data, rva)
        check(version == 1, "annotations stream version 1")
        at, out = rva + 8, []
        for _ in range(n):
            (k,) = struct.unpack_from("<I", data, at)
            key = data[at + 4:at + 4 + k].decode()
            at += 4 + k
            (v,) = struct.unpack_from("<I", data, at)
            out.append((key, data[at + 4:at + 4 + v].decode()))
            at += 4 + v
        check(at == rva + size, "the annotations stream is read to its end")
        return out
    return None


def crash_case(setup, mode, thread, exit_code, exception, functions):
    # An apostrophe and no blank in every path (a player named O'Brien): the reporter's command-line
    # split takes it for a quote, so the writer must pass such paths in double quotes.
    name = "%s_case_of_O'Brien" % mode
    received = os.path.join(setup.root, name, "received")
    os.makedirs(received)
    collector = Collector(setup.args.collector, received)
    try:
        app = setup.app(name, collector)
        r, seconds = setup.game(name, ["--reporter", native(os.path.join(app, "CrashReporter.exe")),
                                       "--crash", mode, "--thread", thread])
        check(r.returncode == exit_code, "%s: exit code %d, not %d: %s" % (mode, r.returncode, exit_code, r.stderr))
        check("CrashDumpWriter: wrote Z:" in r.stderr, "%s: the writer wrote a dump: %s" % (mode, r.stderr))
        print("%s: the game ended after %.2f s (dump written)" % (mode, seconds))
        # The reporter runs on after the game: its upload is waited for.
        deadline = time.monotonic() + 90
        while not collector.reports() and time.monotonic() < deadline:
            time.sleep(0.2)
        reports = collector.reports()
        check(len(reports) == 1, "%s: one report arrived, not %d" % (mode, len(reports)))
        fields, _, entries = upload(reports[0])
        check(fields.get("ProductName") == "CrashDemoGame", "%s: the product: %r" % (mode, fields))
        check(fields.get("Additional") == "version-type=demo;build=1;level=3;crash=%s" % mode,
              "%s: the annotations follow the configured items: %r" % (mode, fields.get("Additional")))
        names = [n for n, _, _ in entries]
        dumps = [n for n in names if n.endswith(".dmp")]
        check(len(dumps) == 1 and "game.log" in names and "settings.txt" in names,
              "%s: the dump, the log and the attachment arrived: %r" % (mode, names))
        data = dict((n, d) for n, d, _ in entries)
        check(data["settings.txt"] == b"quality=high\n", "%s: the attachment is whole" % mode)
        dump = os.path.join(setup.root, name, dumps[0])
        with open(dump, "wb") as f:
            f.write(data[dumps[0]])
        print("%s: dump of %d bytes" % (mode, len(data[dumps[0]])))
        check(annotations(dump) == [("level", "3"), ("crash", mode)],
              "%s: the dump's annotations: %r" % (mode, annotations(dump)))
        bt = lldb_backtrace(os.path.abspath(setup.args.game), dump)
        check("stop reason = Exception %s" % exception in bt, "%s: lldb names %s:\n%s" % (mode, exception, bt))
        missing = [f for f in functions if "`%s(" % f not in bt and "::%s(" % f not in bt]
        check(not missing, "%s: the backtrace names %s:\n%s" % (mode, missing, bt))
        if mode == "segv":
            print(bt)
    finally:
        collector.stop()


def failure_cases(setup):
    # A writer missing at install: the hook never runs it, and the game ends with its own code at
    # once, without a dump.
    r, _ = setup.game("no writer case", ["--reporter", native(os.path.join(setup.root, "nowhere", "CrashReporter.exe")),
                                         "--writer", native(os.path.join(setup.root, "nowhere", "CrashDumpWriter.exe")),
                                         "--crash", "segv", "--thread", "worker"])
    check(r.returncode == 0x05, "no writer: exit code %d: %s" % (r.returncode, r.stderr))
    check("could not be installed" not in r.stderr, "no writer: the install is no error: " + r.stderr)
    check(not os.path.exists(os.path.join(setup.root, "no writer case", "dumps")), "no writer: no dump")

    # An exception the game catches itself (a C++ one, on its render thread): the hook stays out of
    # the way, no writer runs and the game ends normally.
    app = setup.app("handled case", None)
    r, _ = setup.game("handled case", ["--reporter", native(os.path.join(app, "CrashReporter.exe")),
                                       "--crash", "handled", "--thread", "worker"])
    check(r.returncode == 0, "handled: exit code %d: %s" % (r.returncode, r.stderr))
    check("CrashDumpWriter" not in r.stderr, "handled: no writer ran: " + r.stderr)
    check(not os.path.exists(os.path.join(setup.root, "handled case", "dumps")), "handled: no dump")
    with open(os.path.join(setup.root, "handled case", "user", "logs", "game.log")) as f:
        check("level 3 is missing" in f.read(), "handled: the game caught its exception")

    # Two threads crash at once: one dump, of the first; the second waits and the game ends with the
    # exception's code.
    app = setup.app("both case", None)
    os.remove(os.path.join(app, "CrashReporter.exe"))
    r, _ = setup.game("both case", ["--reporter", native(os.path.join(app, "CrashReporter.exe")),
                                    "--crash", "segv", "--thread", "both"])
    check(r.returncode == 0x05, "both: exit code %d: %s" % (r.returncode, r.stderr))
    check(r.stderr.count("CrashDumpWriter: wrote") == 1, "both: one dump written: " + r.stderr)
    check(len(os.listdir(os.path.join(setup.root, "both case", "dumps"))) == 1, "both: one dump file")

    # The writer found at install is held: a Windows program cannot move it away or delete it while
    # the game runs, and that very file writes the dump.
    case = os.path.join(setup.root, "held writer case")
    app = setup.app("held writer case", None)
    os.remove(os.path.join(app, "CrashReporter.exe"))
    go = os.path.join(case, "go")
    errors = os.path.join(case, "game-stderr.txt")
    with open(errors, "w") as err:
        game = subprocess.Popen([setup.args.emulator, os.path.abspath(setup.args.game),
                                 "--dumps", native(os.path.join(case, "dumps")),
                                 "--user", native(os.path.join(case, "user")), "--silent",
                                 "--reporter", native(os.path.join(app, "CrashReporter.exe")),
                                 "--crash", "segv", "--wait-for", native(go)],
                                cwd=case, env=setup.env, stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(go + ".installed") and time.monotonic() < deadline and game.poll() is None:
                time.sleep(0.05)
            check(os.path.exists(go + ".installed"), "held writer: the game installed its hook")
            writer = native(os.path.join(app, "CrashDumpWriter.exe")).replace("/", "\\")
            for command in (["move", writer, writer + ".old"], ["del", writer]):
                subprocess.run([setup.args.emulator, "cmd", "/c"] + command, env=setup.env, capture_output=True,
                               timeout=60)
            check(os.path.exists(os.path.join(app, "CrashDumpWriter.exe")), "held writer: still in place")
        finally:
            with open(go, "w"):
                pass
            code = game.wait(timeout=180)
    with open(errors, errors="replace") as f:
        output = f.read()
    check(code == 0x05 and "CrashDumpWriter: wrote Z:" in output, "held writer: the dump (%d): %s" % (code, output))

    # A reporter missing: the dump is still written, and the writer says why no report follows.
    app = setup.app("no reporter case", None)
    os.remove(os.path.join(app, "CrashReporter.exe"))
    r, _ = setup.game("no reporter case", ["--reporter", native(os.path.join(app, "CrashReporter.exe")),
                                           "--crash", "segv"])
    check(r.returncode == 0x05, "no reporter: exit code %d: %s" % (r.returncode, r.stderr))
    check("the crash reporter '" in r.stderr and "cannot be started" in r.stderr,
          "no reporter: the writer says so: " + r.stderr)
    dumps = os.listdir(os.path.join(setup.root, "no reporter case", "dumps"))
    check(len(dumps) == 1 and dumps[0].endswith(".dmp") and len(dumps[0]) == 36,
          "no reporter: one dump, named by a fresh id: %r" % dumps)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--game", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--collector", default="")
    args = parser.parse_args()
    if not args.collector or not os.path.exists(args.collector):
        print("SKIP: no Linux Collector (build the Linux side first)")
        return SKIP
    if not os.path.exists(LLDB):
        print("SKIP: lldb is not installed")
        return SKIP
    root = tempfile.mkdtemp(prefix="morvex-winhook-")
    setup = Setup(args, root)
    failed = 0
    cases = [(m, (lambda c=c: crash_case(setup, *c))) for c in CRASHES for m in [c[0]]]
    cases.append(("failure paths", lambda: failure_cases(setup)))
    for name, run in cases:
        try:
            run()
            print("PASS %s" % name)
        except (Failure, subprocess.TimeoutExpired, OSError) as e:
            failed += 1
            print("FAIL %s: %s" % (name, e))
            traceback.print_exc()
    if failed == 0:
        shutil.rmtree(root, ignore_errors=True)
    else:
        print("scratch kept in %s" % root)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
