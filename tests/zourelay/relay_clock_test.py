#!/usr/bin/env python3
"""The relay's clock-driven paths with a moved clock (faketime): a
repository renews its served edition once less than half of its validity is
left, even when nothing changed, and a reader refuses an edition whose expiry
has passed until the repository above has renewed it.

Usage: relay_clock_test.py ZOURELAY SIGNIFY
"""
import os
import shutil
import subprocess
import sys
import tempfile

failures = []


def run(cmd, shift=None):
    if shift:
        cmd = ["faketime", "-f", shift] + cmd
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)


def edition(repo):
    values = {}
    for line in open(os.path.join(repo, "server.ini")):
        if "=" in line:
            k, v = line.split("=", 1)
            values.setdefault(k.strip(), v.split(";")[0].strip())
    return int(values["serial"]), int(values["expires"])


def expect(what, ok, detail=""):
    print("%s: %s%s" % ("ok" if ok else "FAILED", what, (" (" + detail.strip() + ")") if detail and not ok else ""))
    if not ok:
        failures.append(what)


def main():
    z, signify = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="relay_clock.")
    try:
        stem = os.path.join(work, "relay")
        run([signify, "-G", "-n", "-c", "test", "-p", stem + ".pub", "-s", stem + ".sec"])
        source = os.path.join(work, "source")
        run([z, "mksource", "--no-patterns", source])
        a, b = os.path.join(work, "A"), os.path.join(work, "B")
        r = run([z, "sync", "--quiet", a, source, "--sign-key", stem + ".sec"])
        expect("first sync of A", r.returncode == 0, r.stdout)
        first = edition(a)
        os.mkdir(b)
        shutil.copy(stem + ".pub", os.path.join(b, "trusted.pub"))
        expect("B takes A's edition", run([z, "sync", "--quiet", b, a]).returncode == 0)

        # Days on, with nothing changed at the source: (shift, renewed?).
        for shift, renewed in (("+1d", False), ("+3d", False), ("+4d", True)):
            r = run([z, "sync", "--quiet", a, source], shift)
            now = edition(a)
            expect("sync of A at %s succeeds" % shift, r.returncode == 0, r.stdout)
            expect("A at %s %s its edition" % (shift, "renews" if renewed else "keeps"),
                   (now != first) == renewed, "serial %d -> %d" % (first[0], now[0]))
        renewed = edition(a)
        expect("the renewed edition holds 7 days from the moved clock",
               renewed[1] - first[1] >= 4 * 86400 - 60, str(renewed))
        expect("the renewed edition is signed",
               run([signify, "-V", "-q", "-p", stem + ".pub", "-m", os.path.join(a, "server.ini")]).returncode == 0)

        # 12 days on, A has not been polled since: B refuses the expired edition.
        r = run([z, "sync", "--quiet", b, a], "+12d")
        expect("B refuses an expired edition", r.returncode == 1 and "(-24)" in r.stdout, r.stdout)
        r = run([z, "sync", "--quiet", a, source], "+12d")
        expect("A renews an expired edition", r.returncode == 0, r.stdout)
        r = run([z, "sync", "--quiet", b, a], "+12d")
        expect("B takes the renewed edition", r.returncode == 0, r.stdout)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
