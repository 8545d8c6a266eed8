#!/usr/bin/env python3
"""The include structure of the tree, read from the #include lines.

- No deliverable (a folder of src/) includes a file of standins/: it sees the
  outside components only through their interfaces in include/.
- Inside each deliverable and each stand-in, the modules (a header with its
  source file of the same name) include one another without a cycle.
- The agent's plain modules (the plugin passes, the archive list, the command
  line and the trace module) do not include the application object's header.

Usage: check_includes.py TOP prints each fault and exits 1 when there is one;
check_includes.py --self-test checks that a small tree with each fault fails.
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".c", ".cc")

# Files of a deliverable that must not include its application object.
NOT_THE_APP = {
    "src/nqa/apps/nqa": ("agent_app.h", ["plugins.", "archive_path.", "cmdline.", "trace.h", "release.h"]),
}


def units(top, parent):
    """The component folders below `parent`: src/nqa/apps/nqa, src/update, ..."""
    found = []
    for root, dirs, files in os.walk(os.path.join(top, parent)):
        dirs.sort()
        if "CMakeLists.txt" in files and any(f.endswith(SOURCE_SUFFIXES) for f in files):
            found.append(os.path.relpath(root, top))
            dirs[:] = [d for d in dirs if d in ("src", "include")]
    return found


def sources(top, unit):
    for root, _, files in os.walk(os.path.join(top, unit)):
        for f in sorted(files):
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.join(root, f)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return INCLUDE.findall(f.read())


def resolve(top, unit, path, name):
    """Where a quoted include lands: beside the file, in the unit, or in
    include/; None for anything else (a file of the test tree, a generated one)."""
    candidates = [os.path.join(os.path.dirname(path), name), os.path.join(top, "include", name)]
    candidates += [os.path.join(top, unit, sub, name) for sub in ("", "src", "include")]
    for c in candidates:
        if os.path.isfile(c):
            return os.path.normpath(c)
    return None


def module(path):
    return os.path.splitext(path)[0]


def find_cycle(graph):
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                cycle = visit(nxt)
                if cycle:
                    return cycle
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            cycle = visit(node)
            if cycle:
                return cycle
    return None


def check(top):
    standins = os.path.join(top, "standins") + os.sep
    faults = []
    for unit in units(top, "src") + units(top, "standins"):
        graph = {}
        unit_dir = os.path.join(top, unit) + os.sep
        for path in sources(top, unit):
            rel = os.path.relpath(path, top)
            for name in includes(path):
                target = resolve(top, unit, path, name)
                if unit.startswith("src") and (
                        (target or "").startswith(standins) or name.startswith("standins/") or
                        (target is None and any(os.path.isfile(os.path.join(top, s, name))
                                                for s in units(top, "standins")))):
                    faults.append(f"{rel}: includes \"{name}\" of standins/")
                if target and target.startswith(unit_dir):
                    graph.setdefault(module(path), set())
                    if module(target) != module(path):
                        graph[module(path)].add(module(target))
            app = NOT_THE_APP.get(unit)
            if app and any(os.path.basename(path).startswith(p) for p in app[1]) and app[0] in includes(path):
                faults.append(f"{rel}: includes the application header {app[0]}")
        cycle = find_cycle(graph)
        if cycle:
            faults.append(f"{unit}: include cycle " + " -> ".join(os.path.relpath(m, top) for m in cycle))
    return faults


def self_test():
    """Each fault, planted in a small tree, is found; the tree without it passes."""
    clean = {
        "src/app/CMakeLists.txt": "",
        "src/app/a.h": '#include "b.h"\n#include "core/api.h"\n',
        "src/app/a.cpp": '#include "a.h"\n',
        "src/app/b.h": "",
        "include/core/api.h": "",
        "standins/core/CMakeLists.txt": "",
        "standins/core/impl.h": "",
        "standins/core/impl.cpp": '#include "impl.h"\n#include "core/api.h"\n',
    }
    faulty = {
        "cycle through a source file": {"src/app/b.cpp": '#include "b.h"\n#include "a.h"\n'},
        "header of a stand-in": {"src/app/a.cpp": '#include "a.h"\n#include "impl.h"\n'},
        "path into standins/": {"src/app/b.h": '#include "../../standins/core/impl.h"\n'},
    }
    failures = []
    for label, change in [("clean tree", {})] + list(faulty.items()):
        with tempfile.TemporaryDirectory() as top:
            for rel, text in {**clean, **change}.items():
                os.makedirs(os.path.dirname(os.path.join(top, rel)), exist_ok=True)
                with open(os.path.join(top, rel), "w") as f:
                    f.write(text)
            found = check(top)
            if bool(found) != bool(change):
                failures.append(f"{label}: {found or 'no fault found'}")
    for failure in failures:
        print("self-test:", failure)
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    faults = check(os.path.abspath(sys.argv[1]))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
