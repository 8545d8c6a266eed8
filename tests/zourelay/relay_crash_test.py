#!/usr/bin/env python3
"""Crash points of the relay: each operation is run under strace, killed at
its n-th state-changing system call for n = 1, 2, ... until it completes, and
after each kill the invariants are checked:

- every package and patch named in server.ini has its recorded size and
  SHA-256, and no file under packages/ is a partial one (every file there is
  a whole package or patch of the series, byte for byte);
- a reader that trusts the repository's key takes its description (the
  signature it finds for it verifies);
- the same operation run again, unaided, succeeds, and then "zourelay
  verify" passes and server.ini.sig verifies too.

Usage: relay_crash_test.py ZOURELAY SIGNIFY [--every K]
(--every K tries only every K-th crash point, for a quicker run.)
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

SYSCALLS = ("write,pwrite64,writev,rename,renameat,renameat2,unlink,unlinkat,link,linkat,"
            "mkdir,mkdirat,fsync,fdatasync,syncfs,ftruncate,flock")


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120, **kw)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()


def records(repo):
    """(file, size, sha256) of every component and patch in server.ini."""
    out, cur = [], None
    path = os.path.join(repo, "server.ini")
    if not os.path.exists(path):
        return out
    for line in open(path, encoding="latin-1"):
        line = line.strip()
        if line.startswith("["):
            if cur and "file" in cur:
                out.append((cur["file"], int(cur["size"]), cur["sha256"]))
            cur = {} if line in ("[component]", "[patch]") else None
        elif cur is not None and "=" in line:
            k, v = line.split("=", 1)
            cur[k.strip()] = v.split(";")[0].strip()
    if cur and "file" in cur:
        out.append((cur["file"], int(cur["size"]), cur["sha256"]))
    return out


def check_files(repo, known):
    """Named files whole; every file in packages/ a whole known one."""
    problems = []
    for name, size, digest in records(repo):
        p = os.path.join(repo, "packages", name)
        if not os.path.isfile(p) or os.path.getsize(p) != size or sha256(p) != digest:
            problems.append("named %s not whole" % name)
    pk = os.path.join(repo, "packages")
    for name in os.listdir(pk) if os.path.isdir(pk) else []:
        digest = sha256(os.path.join(pk, name))
        if known.get(name) != digest:
            problems.append("packages/%s is not a whole package or patch" % name)
    return problems


def reader_takes(zourelay, repo, pub, work):
    reader = tempfile.mkdtemp(dir=work, prefix="reader.")
    shutil.copy(pub, os.path.join(reader, "trusted.pub"))
    r = run([zourelay, "list", reader, repo])
    shutil.rmtree(reader)
    return r.returncode == 0, r.stdout


def crash_points(name, zourelay, signify, template, cmd_for, pub, signed, known, work, every):
    points = recovered = 0
    start = time.monotonic()
    n = 0
    while True:
        n += every
        repo = os.path.join(work, "repo")
        if os.path.exists(repo):
            shutil.rmtree(repo)
        shutil.copytree(template, repo, symlinks=True)
        r = run(["strace", "-f", "-qq", "-o", "/dev/null",
                 "--inject=%s:signal=KILL:when=%d" % (SYSCALLS, n), "--"] + cmd_for(repo))
        if r.returncode == 0:
            break
        points += 1
        problems = check_files(repo, known)
        if signed and os.path.exists(os.path.join(repo, "server.ini")):
            ok, out = reader_takes(zourelay, repo, pub, work)
            if not ok:
                problems.append("a reader refused the description: " + out.strip())
        again = run(cmd_for(repo))
        if again.returncode != 0:
            problems.append("the next run failed: " + again.stdout.strip())
        problems += check_files(repo, known)
        v = run([zourelay, "verify", repo])
        if v.returncode != 0:
            problems.append("verify failed: " + v.stdout.strip())
        if signed and run([signify, "-V", "-q", "-p", pub, "-m", os.path.join(repo, "server.ini")]).returncode != 0:
            problems.append("server.ini.sig does not verify after the next run")
        leftovers = [f for f in os.listdir(repo) if f.startswith(".") and f != ".relay"]
        if leftovers:
            problems.append("left beside server.ini: %s" % leftovers)
        if problems:
            print("%s: crash point %d:\n  %s" % (name, n, "\n  ".join(problems)))
        else:
            recovered += 1
    print("%s: %d crash points, %d recovered, %.1f s" % (name, points, recovered, time.monotonic() - start))
    return points, recovered


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("zourelay")
    ap.add_argument("signify")
    ap.add_argument("--every", type=int, default=1)
    args = ap.parse_args()
    z = args.zourelay
    work = tempfile.mkdtemp(prefix="relay_crash.")
    try:
        series = os.path.join(work, "series")
        assert run([z, "mksource", "--series", "2", "--size", "200000", series]).returncode == 0
        stem = os.path.join(work, "relay")
        assert run([args.signify, "-G", "-n", "-c", "test", "-p", stem + ".pub", "-s", stem + ".sec"]).returncode == 0
        pub = stem + ".pub"

        def sync_a(source):
            return lambda repo: [z, "sync", "--quiet", repo, source, "--keepcount", "1", "--buildpatch"]

        # A at v1 (signing, keeping one version, building patches); A2 at v2.
        a1 = os.path.join(work, "A1")
        assert run([z, "sync", a1, os.path.join(series, "v1"), "--keepcount", "1", "--buildpatch",
                    "--sign-key", stem + ".sec"]).returncode == 0
        a2 = os.path.join(work, "A2")
        shutil.copytree(a1, a2)
        assert run(sync_a(os.path.join(series, "v2"))(a2)).returncode == 0
        # B at v1, trusting A's key.
        b1 = os.path.join(work, "B1")
        os.mkdir(b1)
        shutil.copy(pub, os.path.join(b1, "trusted.pub"))
        assert run([z, "sync", b1, a1]).returncode == 0

        known = {}
        for folder in (os.path.join(series, "v1"), os.path.join(series, "v2"), a2):
            for name, size, digest in records(folder):
                known[name] = digest

        total = (0, 0)
        for name, template, cmd, signed in (
                ("A: v2 fetched, patch built, signed edition published", a1, sync_a(os.path.join(series, "v2")), True),
                ("B: v2 by patch from A", b1, lambda repo: [z, "sync", "--quiet", repo, a2], False)):
            p, r = crash_points(name, z, args.signify, template, cmd, pub, signed, known, work, args.every)
            total = (total[0] + p, total[1] + r)
        if total[0] == 0 or total[0] != total[1]:
            print("FAILED: %d of %d crash points recovered" % (total[1], total[0]))
            return 1
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
