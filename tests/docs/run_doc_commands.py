#!/usr/bin/env python3
"""Runs the shell commands of a Markdown page, so that the docs cannot drift.

Which fenced blocks run where (the info string after the opening fence):

  ```sh            run here, against the build tree, by this script (ctest docs_*)
  ```sh installed  needs the installed packages or root services (systemd,
                   /run): run by scripts/package-test after it installs them
  ```sh manual     installs or builds everything, or changes the source tree
                   (the set-up commands, scripts/test and the other suites,
                   dpkg-buildpackage, golden rewrites): run by hand, and the
                   suites by .ci/run
  anything else    not commands (file contents, output, configuration)

After the kind, `systemd` or `no-systemd` runs a block only where systemd
does (or does not) manage the machine; elsewhere it is reported as skipped.

Each block of a page runs with `sh -eu` in order, in one fresh temporary folder
(under TMPDIR) that holds links to the top entries of the source tree and
`build/test` pointing at the build tree, so a block reads as typed from the
top of the repository; PATH starts with the folders given by --path. A block
that fails names the page and line, with its output.

  run_doc_commands.py --page PAGE --source SRC [--build BUILD] [--path DIR ...]
                      [--kind sh|installed] [--timeout SECONDS]
  run_doc_commands.py --self-test
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(```+|~~~+)\s*(.*)$")


def blocks(text):
    """Yields (line number, info string, body) for each fenced block."""
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        # As in CommonMark, a backtick fence's info string holds no backtick
        # (so a line opening with a code span is no fence).
        if not m or (m.group(1)[0] == "`" and "`" in m.group(2)):
            i += 1
            continue
        fence, info, start = m.group(1), m.group(2).strip(), i + 1
        closing = re.compile("^" + re.escape(fence[0]) + "{%d,}\\s*$" % len(fence))
        body = []
        i += 1
        while i < len(lines) and not closing.match(lines[i]):
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise ValueError("line %d: fenced block never closed" % start)
        yield start, info, "\n".join(body) + "\n"
        i += 1


def kind_of(info):
    words = info.split()
    if not words or words[0] != "sh":
        return None
    return words[1] if len(words) > 1 else "sh"


def systemd_runs():
    return os.path.isdir("/run/systemd/system")


def applies(info):
    """False for a block whose condition (the words after its kind) this
    machine does not meet."""
    for word in info.split()[2:]:
        if word == "systemd" and not systemd_runs():
            return False
        if word == "no-systemd" and systemd_runs():
            return False
    return True


def prepare(folder, source, build):
    for name in os.listdir(source):
        if name in ("build", ".git"):
            continue
        os.symlink(os.path.join(source, name), os.path.join(folder, name))
    if build:
        os.makedirs(os.path.join(folder, "build"))
        os.symlink(build, os.path.join(folder, "build", "test"))


def run_page(page, source, build, paths, kind, timeout):
    with open(page, encoding="utf-8") as f:
        text = f.read()
    try:
        todo = [(line, info, body) for line, info, body in blocks(text) if kind_of(info) == kind]
    except ValueError as e:
        print("%s: %s" % (page, e))
        return 1
    if not todo:
        print("%s: no ```%s blocks" % (page, "sh" if kind == "sh" else "sh " + kind))
        return 0
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join(list(paths) + [env.get("PATH", "/usr/bin:/bin")])
    skipped = 0
    with tempfile.TemporaryDirectory(prefix="nq_docs_") as folder:
        prepare(folder, source, build)
        for line, info, body in todo:
            if not applies(info):
                print("%s:%d: skipped here (%s)" % (page, line, info), flush=True)
                skipped += 1
                continue
            print("%s:%d:\n%s" % (page, line, body.rstrip()), flush=True)
            try:
                done = subprocess.run(["sh", "-eu", "-c", body], cwd=folder, env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, timeout=timeout)
            except subprocess.TimeoutExpired as e:
                out = (e.stdout or b"").decode("utf-8", "replace")
                print(out + "\n%s:%d: FAILED: still running after %d s" % (page, line, timeout))
                return 1
            out = done.stdout.decode("utf-8", "replace")
            if out:
                print(out.rstrip())
            if done.returncode != 0:
                print("%s:%d: FAILED with status %d" % (page, line, done.returncode))
                return 1
    print("%s: %d block(s) passed" % (page, len(todo) - skipped)
          + (", %d skipped" % skipped if skipped else ""))
    return 0


def self_test():
    page = ("text\n```sh\necho one > one.txt\n```\n```` ```sh ```` is prose\n"
            "````\n```sh\nnot run\n```\n````\n"
            "```sh installed\nexit 1\n```\n```sh\ntest \"$(cat one.txt)\" = one\n```\n")
    bad = "```sh\ntrue\n```\n```sh\nfalse\ntrue\n```\n"
    with tempfile.TemporaryDirectory(prefix="nq_docs_self_") as d:
        good_md, bad_md, open_md = (os.path.join(d, n) for n in ("good.md", "bad.md", "open.md"))
        for path, text in ((good_md, page), (bad_md, bad), (open_md, "```sh\ntrue\n")):
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        src = os.path.join(d, "src")
        os.makedirs(src)
        checks = [
            ("blocks share one folder, others are skipped", run_page(good_md, src, None, [], "sh", 30) == 0),
            ("a failing command fails the page", run_page(bad_md, src, None, [], "sh", 30) == 1),
            ("installed blocks run on request", run_page(good_md, src, None, [], "installed", 30) == 1),
        ]
        other = "no-systemd" if systemd_runs() else "systemd"
        cond_md = os.path.join(d, "cond.md")
        with open(cond_md, "w", encoding="utf-8") as f:
            f.write("```sh installed %s\nexit 1\n```\n```sh installed\ntrue\n```\n" % other)
        checks.append(("a block for the other systemd state is skipped",
                       run_page(cond_md, src, None, [], "installed", 30) == 0))
        checks.append(("an unclosed fence is an error", run_page(open_md, src, None, [], "sh", 30) == 1))
    failed = [name for name, ok in checks if not ok]
    for name in failed:
        print("self-test FAILED: " + name)
    return 1 if failed else 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--page")
    p.add_argument("--source")
    p.add_argument("--build")
    p.add_argument("--path", action="append", default=[])
    p.add_argument("--kind", default="sh", choices=["sh", "installed"])
    p.add_argument("--timeout", type=int, default=120)
    p.add_argument("--self-test", action="store_true")
    a = p.parse_args()
    if a.self_test:
        return self_test()
    if not a.page or not a.source:
        p.error("--page and --source are required")
    return run_page(a.page, os.path.abspath(a.source), a.build and os.path.abspath(a.build),
                    a.path, a.kind, a.timeout)


if __name__ == "__main__":
    sys.exit(main())
