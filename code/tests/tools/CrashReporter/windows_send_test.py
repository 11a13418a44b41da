#!/usr/bin/env python3
"""The Windows reporter as a whole process, under Wine, against the Linux Collector.

    windows_send_test.py --reporter build-windows/bin/CrashReporter.exe --emulator /usr/lib/wine/wine64
                         --collector build/bin/Collector [--linux-reporter build/bin/CrashReporter]

What arrives is read with Python's zipfile and json: the archive's entries and bytes, the fields
(Platform "Win64") and the event. With --linux-reporter the Linux reporter sends the same input and
both uploads must match but for the Platform field and what belongs to the machine (times, user
agent). Then the pending queue: a collector that is down keeps the report and --send-pending
delivers it once; a reporter killed in the middle of its upload leaves the report for --send-pending.

Without --emulator the reporter runs directly (the same checks then hold for the Linux reporter).
Exit code 0 when every case passed, 1 otherwise, 77 when the programs it needs were not given.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import zipfile

SKIP = 77
LEAK_REPORT = re.compile(r"Memory leaks detected\. Count: \d+, total size: \d+ bytes\n(?:.*\n)*?\n?")
# The standard error of every run of the reporter under test, for the leak check at the end.
RUN_ERRORS = []


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Collector:
    """The Linux Collector on 127.0.0.1, stopped with SIGTERM."""

    def __init__(self, path, data, extra=(), port=0):
        self.data = data
        self.proc = subprocess.Popen([path, "--port", str(port), "--data", data, *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.port = 0
        self.output = ""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.output += line
            m = re.search(r"Collector listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
                break
        check(self.port > 0, "the collector did not start: " + self.output)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.output += self.proc.communicate(timeout=30)[0]

    def reports(self):
        folder = os.path.join(self.data, "reports")
        if not os.path.isdir(folder):
            return []
        return [os.path.join(folder, n) for n in sorted(os.listdir(folder))]


class Reporter:
    """One reporter program: the Windows one through the emulator (paths in the Z: drive's form,
    as a Windows caller writes them) or a Linux one directly."""

    def __init__(self, path, emulator, scratch):
        self.path = os.path.abspath(path)
        self.emulator = emulator
        self.env = dict(os.environ)
        self.env["DISPLAY"] = ""
        self.env["WAYLAND_DISPLAY"] = ""
        if emulator:
            self.env.setdefault("WINEDEBUG", "-all")
            self.env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        else:
            # The Linux reporter's data and temporary folders stay private to the test.
            for name in ("data", "tmp"):
                os.makedirs(os.path.join(scratch, name), exist_ok=True)
            self.env["XDG_DATA_HOME"] = os.path.join(scratch, "data")
            self.env["TMPDIR"] = os.path.join(scratch, "tmp")

    def native(self, path):
        # Wine shows the Linux root as drive Z:.
        return "Z:" + os.path.abspath(path) if self.emulator else os.path.abspath(path)

    def command(self, args):
        return ([self.emulator] if self.emulator else []) + [self.path] + list(args)

    def run(self, args, cwd, timeout=180):
        r = subprocess.run(self.command(args), cwd=cwd, env=self.env, capture_output=True, text=True,
                           errors="replace", timeout=timeout)
        RUN_ERRORS.append((" ".join(args[:2]), r.stderr))
        return r

    def start(self, args, cwd):
        return subprocess.Popen(self.command(args), cwd=cwd, env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, errors="replace")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def upload(report):
    """What one upload brought: the fields, the meta data and the archive's entries (name, bytes,
    time), read with json and zipfile."""
    fields = json.loads(read(os.path.join(report, "fields.json")))
    meta = json.loads(read(os.path.join(report, "meta.json")))
    archives = [n for n in os.listdir(report) if not n.endswith(".json")]
    check(len(archives) == 1, "one archive per upload, not %s" % archives)
    with zipfile.ZipFile(os.path.join(report, archives[0])) as z:
        check(z.testzip() is None, "the archive's CRCs hold")
        entries = [(i.filename, z.read(i), i.date_time) for i in z.infolist()]
    return fields, meta, entries


EVENT = re.compile(r'\{\n  "@timestamp": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",\n'
                   r'  "tags" : \["crash", "release", "Demo"\],\n'
                   r'  "title" : "Demo crashed",\n'
                   r'  "desc" : "version-type=release<br>script=<br>"\n\}')


class Case:
    """A scratch folder with the game's files and a work folder holding the settings."""

    def __init__(self, root, name, reporter_path, emulator):
        # A space in every path: the command line carries them quoted.
        self.root = os.path.join(root, name + " case")
        os.makedirs(self.root)
        self.work = os.path.join(self.root, "work")
        self.user = os.path.join(self.root, "user")
        self.received = os.path.join(self.root, "received")
        for d in (self.work, self.user, self.received):
            os.makedirs(d)
        self.reporter = Reporter(reporter_path, emulator, self.root)
        self.files = {
            "42.dmp": b"MDMP\0\x01\xff" + b"x" * 70000,
            "a.log": b"first log\n",
            "b.log": b"second log\r\n\0binary",
        }
        write(os.path.join(self.root, "in", "dumps", "42.dmp"), self.files["42.dmp"])
        write(os.path.join(self.root, "in", "logs", "a.log"), self.files["a.log"])
        write(os.path.join(self.root, "in", "logs", "b.log"), self.files["b.log"])
        # Fixed times, so that the entries' dates of two runs can be compared.
        stamp = time.mktime((2024, 3, 15, 10, 20, 30, 0, 0, -1))
        for path in ("dumps/42.dmp", "logs/a.log", "logs/b.log"):
            os.utime(os.path.join(self.root, "in", path), (stamp, stamp))

    def config(self, collector, extra=""):
        write(os.path.join(self.work, "crash-reporter.cfg"),
              ('set crash_url "%s"\nset ElasticsearchUrl "%s"\n' %
               (collector.url("/submit/"), collector.url("/events/prod/")) + extra).encode())

    def args(self, silent=True):
        r = self.reporter
        a = ["--id", "42", "--dump-path", r.native(os.path.join(self.root, "in", "dumps")),
             "--user-path", r.native(self.user),
             "--wc", r.native(os.path.join(self.root, "in", "logs")) + "/*.log",
             "--product", "Demo", "--additional", "version-type=release;script="]
        return (["--silent"] if silent else []) + a

    def send_pending(self):
        return self.reporter.run(["--send-pending", "--user-path", self.reporter.native(self.user)], self.work)

    def report_folders(self):
        exceptions = os.path.join(self.user, "Exceptions")
        return sorted(os.path.join(exceptions, n) for n in os.listdir(exceptions) if not n.startswith("."))

    def state(self, folder):
        return read(os.path.join(os.path.dirname(folder), ".morvex-state",
                                 os.path.basename(folder) + ".report")).decode(errors="replace")


def silent_send(root, name, reporter, emulator, collector_path, platform, agent):
    """One silent run: the report, its event and its copies; returns what arrived for comparison."""
    c = Case(root, name, reporter, emulator)
    collector = Collector(collector_path, c.received)
    try:
        c.config(collector, "set retry_count 3\nset retry_wait_sec 1\n")
        r = c.reporter.run(c.args(), c.work)
        out = r.stdout + r.stderr
        check(r.returncode == 0, "exit code %d: %s" % (r.returncode, out))
        check(out.count("Sent successfully") == 1, "one 'Sent successfully': " + out)
        reports = collector.reports()
        check(len(reports) == 1, "one upload, not %d: %s" % (len(reports), out))
        fields, meta, entries = upload(reports[0])
        check(list(fields.items()) == [("Id", "42"), ("Comments", ""), ("ProductName", "Demo"),
                                       ("Platform", platform),
                                       ("Additional", "version-type=release;script=")],
              "fields: %r" % fields)
        check(meta.get("complete") is True, "the upload is whole: %r" % meta)
        check(re.fullmatch(r"MorvexCrashReporter/\d+\.\d+\.\d+ \(%s\)" % agent, meta.get("userAgent", "")),
              "User-Agent: %r" % meta.get("userAgent"))
        # The dump first, then the logs in name order, byte for byte.
        check([(n, d) for n, d, _ in entries] == [(n, c.files[n]) for n in ("42.dmp", "a.log", "b.log")],
              "archive entries: %r" % [(n, len(d)) for n, d, _ in entries])
        event_path = os.path.join(c.received, "events", "0001.json")
        check(os.path.exists(event_path), "the event arrived")
        event = read(event_path).decode()
        check(EVENT.fullmatch(event), "event document: %r" % event)
        check(not os.path.exists(os.path.join(c.received, "events", "0002.json")), "one event")
        # The report folder keeps its copies, byte for byte.
        folders = c.report_folders()
        check(len(folders) == 1, "one report folder: %r" % folders)
        check(sorted(os.listdir(folders[0])) == ["42.dmp", "a.log", "b.log"],
              "copies: %r" % os.listdir(folders[0]))
        for n, data in c.files.items():
            check(read(os.path.join(folders[0], n)) == data, "the copy of %s is whole" % n)
        check("status delivered\n" in c.state(folders[0]), "recorded as delivered: " + c.state(folders[0]))
        return fields, entries, re.sub(r'"@timestamp": "[^"]*"', "", event)
    finally:
        collector.stop()


def collector_down_then_send_pending(root, reporter, emulator, collector_path):
    c = Case(root, "down", reporter, emulator)
    collector = Collector(collector_path, c.received)
    port = collector.port
    c.config(collector, "set retry_count 2\nset retry_wait_sec 0\nset pending_backoffBaseSec 0\n")
    collector.stop()
    r = c.reporter.run(c.args(), c.work)
    out = r.stdout + r.stderr
    check(r.returncode == 0, "exit code %d with the server down: %s" % (r.returncode, out))
    check("The report is kept, not sent: '" in out, "the report is kept: " + out)
    folders = c.report_folders()
    check(len(folders) == 1, "one kept report: %r" % folders)
    check("status pending\n" in c.state(folders[0]), "pending: " + c.state(folders[0]))

    collector = Collector(collector_path, c.received, port=port)
    try:
        r = c.send_pending()
        check(r.returncode == 0, "--send-pending exit code %d: %s" % (r.returncode, r.stdout + r.stderr))
        reports = collector.reports()
        check(len(reports) == 1, "one upload: %d" % len(reports))
        fields, _, entries = upload(reports[0])
        check(fields.get("Id") == "42" and fields.get("ProductName") == "Demo", "fields: %r" % fields)
        check([(n, d) for n, d, _ in entries] == [(n, c.files[n]) for n in ("42.dmp", "a.log", "b.log")],
              "the kept report arrives whole")
        check("status delivered\n" in c.state(folders[0]), "delivered: " + c.state(folders[0]))
        r = c.send_pending()
        check(r.returncode == 0, "a second --send-pending: %d" % r.returncode)
        check(len(collector.reports()) == 1, "sent once")
    finally:
        collector.stop()


def exit_codes(root, reporter, emulator):
    """What a caller learns from the exit code; a run without its switches says nothing."""
    c = Case(root, "exit-codes", reporter, emulator)
    empty = os.path.join(c.root, "empty")
    os.makedirs(empty)
    r = c.reporter
    cases = [
        ("no switches", [], 2, True),
        ("--id without a value", ["--id", "--dump-path", r.native(empty)], 2, True),
        ("--dump-path without a value", ["--id", "42", "--dump-path"], 2, True),
        ("--send-pending without --user-path", ["--send-pending"], 2, False),
        ("nothing to send", ["--silent", "--id", "42", "--dump-path", r.native(empty), "--user-path",
                             r.native(c.user)], 3, False),
    ]
    for name, args, code, quiet in cases:
        run = r.run(args, c.work)
        check(run.returncode == code, "%s: exit code %d, not %d: %s" % (name, run.returncode, code,
                                                                        run.stdout + run.stderr))
        if quiet:
            # The leak report has a case of its own below.
            said = run.stdout + LEAK_REPORT.sub("", run.stderr)
            check(said == "", "%s says nothing: %r" % (name, said))


def no_leak_report():
    """Every run ends with its engine memory given back: no run printed the leak report."""
    leaking = [(args, m.group(0).splitlines()[0]) for args, err in RUN_ERRORS for m in [LEAK_REPORT.search(err)] if m]
    check(not leaking, "%d of %d runs reported leaks, e.g. %r" % (len(leaking), len(RUN_ERRORS), leaking[:3]))


def wait_for(path, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not os.path.exists(path):
        time.sleep(0.02)
    return os.path.exists(path)


def killed_mid_upload(root, reporter, emulator, collector_path):
    c = Case(root, "killed", reporter, emulator)
    c.files["42.dmp"] = os.urandom(4 << 20)
    write(os.path.join(c.root, "in", "dumps", "42.dmp"), c.files["42.dmp"])
    collector = Collector(collector_path, c.received, ["--hold-after-bytes", "65536"])
    try:
        c.config(collector, "set retry_count 1\nset pending_backoffBaseSec 0\n")
        child = c.reporter.start(c.args(), c.work)
        check(wait_for(os.path.join(c.received, "holding")), "the upload never started")
        child.kill()
        child.communicate(timeout=60)
        write(os.path.join(c.received, "release"), b"")
        reports = collector.reports()
        check(len(reports) == 1, "one cut upload: %d" % len(reports))
        check(wait_for(os.path.join(reports[0], "meta.json")), "the collector ended the cut upload")
        meta = json.loads(read(os.path.join(reports[0], "meta.json")))
        check(meta.get("complete") is not True, "the first upload was cut: %r" % meta)
    finally:
        collector.stop()

    received = os.path.join(c.root, "received-2")
    os.makedirs(received)
    collector = Collector(collector_path, received)
    try:
        c.config(collector, "set retry_count 1\nset pending_backoffBaseSec 0\n")
        r = c.send_pending()
        check(r.returncode == 0, "--send-pending exit code %d: %s" % (r.returncode, r.stdout + r.stderr))
        reports = collector.reports()
        check(len(reports) == 1, "the kept report is sent: %d uploads: %s" % (len(reports), r.stdout + r.stderr))
        _, meta, entries = upload(reports[0])
        check(meta.get("complete") is True, "whole")
        check([(n, d) for n, d, _ in entries] == [(n, c.files[n]) for n in ("42.dmp", "a.log", "b.log")],
              "the kept report arrives whole")
        r = c.send_pending()
        check(r.returncode == 0 and len(collector.reports()) == 1, "sent once")
    finally:
        collector.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--reporter", default="")
    p.add_argument("--emulator", default="")
    p.add_argument("--collector", default="")
    p.add_argument("--linux-reporter", default="")
    p.add_argument("--keep", action="store_true", help="keep the scratch folder")
    a = p.parse_args()
    if not a.collector or not os.path.exists(a.collector):
        print("skipped: the Linux Collector was not given (configure with -DMORVEX_LINUX_COLLECTOR=<path>)")
        return SKIP
    if not a.reporter or not os.path.exists(a.reporter):
        print("skipped: no reporter at %r" % a.reporter)
        return SKIP
    windows = bool(a.emulator)
    platform, agent = ("Win64", "Windows") if windows else ("Linux64", "Linux")

    root = tempfile.mkdtemp(prefix="morvex-winsend-")
    failed = 0

    def case(name, fn, *args):
        nonlocal failed
        start = time.monotonic()
        try:
            result = fn(*args)
            print("PASS %s (%.1f s)" % (name, time.monotonic() - start))
            return result
        except Exception as e:  # a failed check or an unexpected error: reported, the next case runs
            failed += 1
            print("FAIL %s: %s" % (name, e))
            if not isinstance(e, Failure):
                traceback.print_exc()
            return None

    try:
        sent = case("silent send", silent_send, root, "send", a.reporter, a.emulator, a.collector, platform, agent)
        if a.linux_reporter and sent is not None:
            def same_as_linux():
                fields, entries, event = silent_send(root, "send-linux", a.linux_reporter, "", a.collector, "Linux64", "Linux")
                mine = dict(sent[0])
                theirs = dict(fields)
                mine.pop("Platform")
                theirs.pop("Platform")
                check(mine == theirs, "fields but Platform: %r / %r" % (mine, theirs))
                check([(n, d) for n, d, _ in sent[1]] == [(n, d) for n, d, _ in entries],
                      "the same archive entries and bytes")
                check([t for _, _, t in sent[1]] == [t for _, _, t in entries],
                      "the same entry times: %r / %r" % ([t for _, _, t in sent[1]], [t for _, _, t in entries]))
                check(sent[2] == event, "the same event but its time")
            case("same as the Linux reporter", same_as_linux)
        case("exit codes", exit_codes, root, a.reporter, a.emulator)
        case("collector down, then --send-pending", collector_down_then_send_pending, root, a.reporter,
             a.emulator, a.collector)
        case("killed mid-upload, then --send-pending", killed_mid_upload, root, a.reporter, a.emulator,
             a.collector)
        case("no leak report at exit", no_leak_report)
    finally:
        if a.keep or failed:
            print("scratch folder kept: " + root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
