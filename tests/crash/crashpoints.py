#!/usr/bin/env python3
"""Crash-point harness: kill an operation at each of its state-changing system
calls and check that the next run finds (or makes) a sound state.

An operation is a Python object with these members (see agent_ops.py):

    name            what the report calls it
    syscalls        the calls to kill at (default: DEFAULT_SYSCALLS)
    paths           optional list of paths: only calls on them count (strace -P)
    prepare(root)   make a fresh state in the empty folder `root`
    command(root)   argv (and optionally env) of the run to kill: (argv, env)
    check_crashed(root)    problems (list of texts) right after a kill
    recover(root)   the next run(s), without any kill
    check_recovered(root)  problems after recovery
    cleanup(root)   optional: end whatever the operation may have left running
    check_trace(text)      optional: problems in the strace log of an untouched
                    run (for example a rename that publishes data not yet synced)

For every syscall class S of `syscalls` that an untouched run makes, the
operation runs under `strace -f --inject=S:signal=KILL:when=N` for N = 1, 2, ...
until a run completes without being killed. strace counts each thread's calls
of each syscall separately, so the kill lands at the first thread of a process
to make its N-th call of S. After each kill the checks run, then recovery, then
the checks again. A module of operations defines operations(settings), which
returns them; settings are the --set KEY=VALUE pairs.

    tests/crash/crashpoints.py --ops tests/crash/agent_ops.py \\
        --set agent=build/test/src/nqa/apps/nqa/nq_agent [--only NAME] [--sample K]
"""
import argparse
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

DEFAULT_SYSCALLS = [
    "write", "pwrite64", "writev", "rename", "renameat", "renameat2", "unlink", "unlinkat",
    "rmdir", "link", "linkat", "mkdir", "mkdirat", "fsync", "fdatasync", "syncfs", "ftruncate",
    "flock",
]
RUN_TIMEOUT = 60


def load_operations(path, settings):
    spec = importlib.util.spec_from_file_location("crash_ops", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.operations(settings)


def strace_argv(op, root, syscall, when, log):
    argv = ["strace", "-f", "-o", log, "-e", "trace=" + syscall]
    if when is not None:
        argv += ["-e", "inject=%s:signal=KILL:when=%d" % (syscall, when)]
    for p in getattr(op, "paths", None) or []:
        argv += ["-P", p(root) if callable(p) else p]
    return argv


def run_traced(op, root, syscall, when, log):
    """Runs the operation once; answers whether a kill was injected."""
    cmd, env = op.command(root)
    full_env = dict(os.environ)
    full_env.update(env or {})
    subprocess.run(strace_argv(op, root, syscall, when, log) + cmd, env=full_env, cwd=root,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=RUN_TIMEOUT, check=False)
    with open(log, errors="replace") as f:
        text = f.read()
    return "+++ killed by SIGKILL +++" in text, text


def count_calls(op, base):
    """Calls of each syscall class per thread in an untouched run: the most any
    one thread makes, which bounds the N that can still kill."""
    root = fresh(base)
    op.prepare(root)
    log = os.path.join(base, "count.log")
    _, text = run_traced(op, root, ",".join(getattr(op, "syscalls", None) or DEFAULT_SYSCALLS), None, log)
    cleanup(op, root)
    trace_problems = op.check_trace(text) if hasattr(op, "check_trace") else []
    counts = {}
    per_thread = {}
    with open(log, errors="replace") as f:
        for line in f:
            m = re.match(r"(\d+)\s+(\w+)\(", line)
            if m:
                key = (m.group(1), m.group(2))
                per_thread[key] = per_thread.get(key, 0) + 1
    for (_, name), n in per_thread.items():
        counts[name] = max(counts.get(name, 0), n)
    return counts, trace_problems


def fresh(base):
    root = os.path.join(base, "state")
    if os.path.exists(root):
        shutil.rmtree(root)
    os.mkdir(root)
    return root


def cleanup(op, root):
    if hasattr(op, "cleanup"):
        op.cleanup(root)


def killed_call(text):
    """The call that was killed: the last unfinished line before the kill."""
    last = ""
    for line in text.splitlines():
        if "= ?" in line:
            last = line.strip()
    return last


def points_of(counts, sample):
    points = [(s, n) for s in sorted(counts) for n in range(1, counts[s] + 1)]
    if sample and sample < len(points):
        step = len(points) / sample
        points = [points[int(i * step)] for i in range(sample)]
    return points


def exercise(op, sample, verbose):
    start = time.monotonic()
    base = tempfile.mkdtemp(prefix="nq-crash-")
    failures = []
    exercised = recovered = 0
    try:
        counts, trace_problems = count_calls(op, base)
        if trace_problems:
            failures.append(("the untouched run", trace_problems))
        todo = points_of(counts, sample)
        # Past the counted calls, go on until a run completes (a run may make
        # more calls than the untouched one did).
        extra = {} if sample else {s: counts[s] + 1 for s in counts}
        while todo or extra:
            if todo:
                syscall, n = todo.pop(0)
            else:
                syscall, n = next(iter(extra.items()))
            root = fresh(base)
            op.prepare(root)
            log = os.path.join(base, "run.log")
            try:
                was_killed, text = run_traced(op, root, syscall, n, log)
                if not was_killed:
                    extra.pop(syscall, None)
                    continue
                if syscall in extra:
                    extra[syscall] += 1
                exercised += 1
                where = "%s #%d: %s" % (syscall, n, killed_call(text))
                problems = ["after the kill: " + p for p in op.check_crashed(root)]
                cleanup(op, root)
                if not problems:
                    op.recover(root)
                    problems = ["after recovery: " + p for p in op.check_recovered(root)]
                if problems:
                    failures.append((where, problems))
                else:
                    recovered += 1
                if verbose:
                    print("  %s %s" % ("ok  " if not problems else "FAIL", where), flush=True)
            finally:
                cleanup(op, root)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return exercised, recovered, time.monotonic() - start, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ops", required=True, help="Python file defining operations(settings)")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE")
    parser.add_argument("--only", action="append", help="run only these operations")
    parser.add_argument("--sample", type=int, default=0,
                        help="exercise at most K crash points per operation, spread evenly")
    parser.add_argument("--list", action="store_true", help="list the operations")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    if shutil.which("strace") is None:
        sys.exit("crashpoints: strace is needed")
    settings = dict(kv.split("=", 1) for kv in args.set)
    ops = load_operations(args.ops, settings)
    if args.list:
        for op in ops:
            print(op.name)
        return 0
    status = 0
    for op in ops:
        if args.only and op.name not in args.only:
            continue
        exercised, recovered, seconds, failures = exercise(op, args.sample, args.verbose)
        print("crash: %s: %d crash points, %d recovered, %.1f s" % (op.name, exercised, recovered, seconds),
              flush=True)
        for where, problems in failures:
            status = 1
            print("  at %s" % where)
            for p in problems:
                print("    " + p)
        if exercised == 0:
            status = 1
            print("  no crash point was reached")
    return status


if __name__ == "__main__":
    sys.exit(main())
