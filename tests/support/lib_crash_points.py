#!/usr/bin/env python3
"""Crash points of the two libraries' small files.

    lib_crash_points.py health HC_STATE_WRITE_DRIVER
    lib_crash_points.py throttle QTN_QUERY

Each operation (one write of "health_state"; one meta-file write of the
throttle) runs once under strace to list its state-changing system calls in
order. Then, for n = 1, 2, ... it runs again from the same starting files
with its n-th such call replaced by SIGKILL
(strace --inject=NAME:signal=KILL:when=J, J being the call's ordinal among
the calls of that name, as strace counts per call), and the file is read as
the next run would: it must hold the old record or the new one, never a torn
one. Finally the operation runs whole. The state file's run must also sync
the data before the rename that publishes it and the folder after.

Prints per operation the crash points exercised, how many left the old or
the new record, leftovers, and the time taken; exits 1 on any failure.
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
import time

# Calls that change what is on disk; openat only with O_CREAT.
TRACED = ("write,pwrite64,writev,rename,renameat,renameat2,unlink,unlinkat,link,linkat,"
          "mkdir,mkdirat,fsync,fdatasync,ftruncate,flock,fchmod,openat,creat")
LINE = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)$")


def state_changing_calls(cmd, log):
    """The traced run's state-changing calls: (name, ordinal among that name)."""
    r = subprocess.run(["strace", "-f", "-qq", "-o", log, "-e", "trace=" + TRACED, "--"] + cmd,
                       stdout=subprocess.DEVNULL, timeout=60)
    if r.returncode < 0 or r.returncode > 1:  # qtn_query ends with 1 for an error status
        raise RuntimeError("%s ended with %d" % (cmd[0], r.returncode))
    calls, seen = [], {}
    with open(log) as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            name, args = m.groups()
            seen[name] = seen.get(name, 0) + 1
            if name == "openat" and "O_CREAT" not in args:
                continue
            calls.append((name, seen[name], args))
    return calls


def run_killed_at(cmd, name, ordinal):
    r = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull,
                        "--inject=%s:signal=KILL:when=%d" % (name, ordinal), "--"] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return r.returncode in (-9, 137)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class Operation:
    """setup(folder) makes the starting files; cmd(folder) runs the write;
    verdict(folder) says what a reader finds: 'old', 'new' or what is wrong."""

    def __init__(self, title, setup, cmd, verdict, leftovers=lambda d: []):
        self.title, self.setup, self.cmd, self.verdict, self.leftovers = title, setup, cmd, verdict, leftovers


def exercise(op, work, check_order=None):
    started = time.monotonic()
    failures = []
    folder = tempfile.mkdtemp(dir=work)
    op.setup(folder)
    calls = state_changing_calls(op.cmd(folder), os.path.join(work, "trace.log"))
    if op.verdict(folder) != "new":
        failures.append("the whole run did not write the new record")
    if check_order:
        failures += check_order(calls)
    counts = {"old": 0, "new": 0}
    leftovers = 0
    for n, (name, ordinal, args) in enumerate(calls, 1):
        folder = tempfile.mkdtemp(dir=work)
        op.setup(folder)
        if not run_killed_at(op.cmd(folder), name, ordinal):
            failures.append("crash point %d (%s #%d) was not reached" % (n, name, ordinal))
            continue
        verdict = op.verdict(folder)
        if verdict in counts:
            counts[verdict] += 1
        else:
            failures.append("killed at %d (%s #%d): %s" % (n, name, ordinal, verdict))
        leftovers += len(op.leftovers(folder))
    recovered = counts["old"] + counts["new"]
    print("%s: %d crash points, %d left a whole record (%d old, %d new), %d leftover temporary files, %.1f s"
          % (op.title, len(calls), recovered, counts["old"], counts["new"], leftovers,
             time.monotonic() - started))
    for f in failures:
        print("  FAIL: " + f)
    return not failures


def synced_around_rename(calls):
    names = [c[0] for c in calls]
    renames = [i for i, n in enumerate(names) if n.startswith("rename")]
    if not renames:
        return ["no rename publishes the state file"]
    r = renames[-1]
    problems = []
    if "fsync" not in names[:r] and "fdatasync" not in names[:r]:
        problems.append("the data is not synced before the rename")
    if "fsync" not in names[r + 1:]:
        problems.append("the folder is not synced after the rename")
    return problems


def health_ops(driver):
    state = "health_state"
    old = b"\0\0\0\2\1\0\0\0\0\x01"     # connected, service 0 in fail-open
    new = b"\0\0\0\2\1\0\0\0\0\x20"     # service 5 (the mask is never read back)
    first = b"\0\0\0\2\0\0\0\0\0\x20"   # the first record of a new folder

    def setup_old(folder):
        with open(os.path.join(folder, state), "wb") as f:
            f.write(old)

    def judge(before, after):
        def verdict(folder):
            got = read(os.path.join(folder, state))
            if got == before:
                return "old"
            if got == after:
                return "new"
            return "torn record %r" % (got,)
        return verdict

    def leftovers(folder):
        return [n for n in os.listdir(folder) if n != state]

    cmd = lambda folder: [driver, folder, "5"]
    return [(Operation("health_state rewrite", setup_old, cmd, judge(old, new), leftovers), synced_around_rename),
            (Operation("health_state first write", lambda f: None, cmd, judge(None, first), leftovers),
             synced_around_rename)]


MASK = 0x5A3C96E1


def meta_record(ts):
    check = ((ts >> 32) ^ ts ^ MASK) & 0xFFFFFFFF
    return struct.pack(">II", check, 0) + struct.pack(">q", ts)


def meta_time(data):
    """The timestamp of a whole, valid 16-byte record, else None."""
    if data is None or len(data) < 16:
        return None
    check, = struct.unpack(">I", data[:4])
    ts, = struct.unpack(">q", data[8:16])
    return ts if check == ((ts >> 32) ^ ts ^ MASK) & 0xFFFFFFFF else None


def throttle_ops(qtn_query, work):
    args = ["00" * 20, "11" * 20, "3", "invoice.pdf", "10"]
    probe = tempfile.mkdtemp(dir=work)
    out = subprocess.run([qtn_query, probe + "/"] + args, capture_output=True, text=True, timeout=60).stdout
    name = out.split()[1]
    meta = name + ".meta"
    stale = meta_record(int(time.time()) - 3600)
    started = int(time.time())

    def setup_renew(folder):
        with open(os.path.join(folder, name + ".qtn"), "wb") as f:
            f.write(b"copy")
        with open(os.path.join(folder, meta), "wb") as f:
            f.write(stale)

    def verdict_renew(folder):
        got = read(os.path.join(folder, meta))
        if got == stale:
            return "old"
        ts = meta_time(got)
        if ts is not None and ts >= started and len(got) == 16:
            return "new"
        return "torn record %r" % (got,)

    def verdict_missing(folder):
        got = read(os.path.join(folder, meta))
        # No file, or a file killed before its first write: no record either way.
        if got is None or got == b"":
            return "old"
        ts = meta_time(got)
        if ts is not None and ts >= started and len(got) == 16:
            return "new"
        return "torn record %r" % (got,)

    def leftovers(folder):
        return [n for n in os.listdir(folder) if n not in (meta, name + ".qtn")]

    cmd = lambda folder: [qtn_query, folder + "/"] + args
    return [(Operation("meta file renewal", setup_renew, cmd, verdict_renew, leftovers), None),
            (Operation("meta file creation", lambda f: None, cmd, verdict_missing, leftovers), None)]


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("health", "throttle"):
        print(__doc__, file=sys.stderr)
        return 2
    ok = True
    with tempfile.TemporaryDirectory(prefix="lib_crash_points.") as work:
        ops = health_ops(sys.argv[2]) if sys.argv[1] == "health" else throttle_ops(sys.argv[2], work)
        for op, order in ops:
            ok = exercise(op, work, order) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
