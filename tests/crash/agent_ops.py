"""Crash-point operations of nq_agent for tests/crash/crashpoints.py.

Settings: agent=PATH of the built nq_agent (its "lib" folder beside it).

    plugin_install  --install_plugins replacing an older plugin's files
    plugin_remove   --install_plugins with a removal package
    event_db        a module writing agent events, each reported once stored
    pid_file        a background start and stop, killed at its pid-file calls
"""
import atexit
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import zipfile

PACKAGE = "Kit-Sample-SunOS_5.11-7.3.0-1180.sparc.nqp"
REMOVAL = "Kit-Sample-SunOS_5.11-7.3.0-1180.sparc.nqu"
OLD = {"lib/sample.lua": "return 'v1'\n", "plugin/a.txt": "v1", "plugin/b.txt": "v1"}
NEW = {"lib/sample.lua": "return 'v2'\n", "plugin/a.txt": "v2", "plugin/c.txt": "v2", "extra/deep/d.txt": "v2"}
RECOVERY_LINES = ["Finished the interrupted installation", "Rolled back the interrupted installation",
                  "Finished the interrupted removal", "a plugin pass interrupted before it began"]
QUICK = "return { init = function() return 0 end }\n"


def agent_processes(root):
    """Pids of processes running an agent from below `root`, or with it on
    their command line."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmd = f.read().decode(errors="replace")
        except OSError:
            continue
        if "nq_agent" in cmd and root in cmd and not cmd.startswith("strace"):
            found.append(int(entry))
    return found


def kill_agents(root):
    for pid in agent_processes(root):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def events(db, number=None):
    """Rows (number, description) of the event store; None when it is not
    consistent."""
    if not os.path.exists(db):
        return []
    con = sqlite3.connect(db, timeout=5)
    try:
        if con.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
            return None
        try:
            rows = con.execute("SELECT event_number, description FROM agent_event ORDER BY id").fetchall()
        except sqlite3.OperationalError:  # killed before the table was made
            rows = []
    finally:
        con.close()
    return [r for r in rows if number is None or r[0] == number]


def write_zip(path, files):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in files.items():
            z.writestr(name, text)


class AgentTree:
    """A copy of the agent (hard links) beside which packages are dropped."""

    def __init__(self, agent):
        self.agent = os.path.abspath(agent)
        self.template = None

    def make(self, root):
        if self.template is None:
            base = tempfile.mkdtemp(prefix="nq-crash-agent-")
            atexit.register(shutil.rmtree, base, True)
            self.template = os.path.join(base, "bin")
            os.mkdir(self.template)
            shutil.copy2(self.agent, self.template)
            shutil.copytree(os.path.join(os.path.dirname(self.agent), "lib"), os.path.join(self.template, "lib"))
        bin_dir = os.path.join(root, "bin")
        try:
            shutil.copytree(self.template, bin_dir, copy_function=os.link)
        except OSError:
            shutil.copytree(self.template, bin_dir)
        with open(os.path.join(bin_dir, "quick.lua"), "w") as f:
            f.write(QUICK)
        return bin_dir


def tree_state(bin_dir, files_old, files_new):
    """'old', 'new' or a description of the mix found."""
    def matches(files, absent):
        for name, text in files.items():
            try:
                with open(os.path.join(bin_dir, name)) as f:
                    if f.read() != text:
                        return False
            except OSError:
                return False
        return not any(os.path.lexists(os.path.join(bin_dir, n)) for n in absent)
    if matches({k: v for k, v in files_old.items() if k in files_new}, [k for k in files_new if k not in files_old]):
        return "old"
    if matches(files_new, []):
        return "new"
    found = {}
    for name in sorted(set(files_old) | set(files_new)):
        path = os.path.join(bin_dir, name)
        try:
            with open(path) as f:
                found[name] = f.read().strip()
        except OSError:
            found[name] = "-"
    return "a mix: %s" % found


def staging_left(bin_dir):
    return [n for n in os.listdir(bin_dir) if n.startswith(".nqa-")]


class AgentOperation:
    def __init__(self, tree):
        self.tree = tree

    def bin(self, root):
        return os.path.join(root, "bin")

    def db(self, root):
        return os.path.join(root, "work", "agent_events.db")

    def run_agent(self, root, extra):
        argv = [os.path.join(self.bin(root), "nq_agent"), "-w", os.path.join(root, "work"), "-a", "quick"] + extra
        return subprocess.run(argv, cwd=root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=60, check=False)

    def command(self, root):
        return [os.path.join(self.bin(root), "nq_agent"), "-w", os.path.join(root, "work"), "-a", "quick",
                "--install_plugins"], None

    def cleanup(self, root):
        kill_agents(root)


class PluginInstall(AgentOperation):
    name = "plugin_install"
    number = 5101

    def prepare(self, root):
        b = self.tree.make(root)
        for name, text in OLD.items():
            os.makedirs(os.path.dirname(os.path.join(b, name)), exist_ok=True)
            with open(os.path.join(b, name), "w") as f:
                f.write(text)
        write_zip(os.path.join(b, PACKAGE), NEW)

    def package_state(self, root):
        b = self.bin(root)
        waiting, done = os.path.exists(os.path.join(b, PACKAGE)), os.path.exists(os.path.join(b, PACKAGE + ".done"))
        return "waiting" if waiting and not done else "done" if done and not waiting else "waiting=%s done=%s" % (
            waiting, done)

    def check_crashed(self, root):
        self.interrupted = bool(staging_left(self.bin(root)))
        rows = events(self.db(root), self.number)
        if rows is None:
            return ["the event store fails its integrity check"]
        problems = [] if len(rows) <= 1 else ["%d events %d" % (len(rows), self.number)]
        if self.package_state(root) not in ("waiting", "done"):
            problems.append("package " + self.package_state(root))
        return problems

    def check_settled(self, root, final):
        b = self.bin(root)
        problems = []
        state, package = tree_state(b, OLD, NEW), self.package_state(root)
        rows = events(self.db(root), self.number)
        if rows is None:
            return ["the event store fails its integrity check"]
        expected = ("new", "done", 1) if final or state == "new" else ("old", "waiting", 0)
        if (state, package, len(rows)) != expected:
            problems.append("tree %s, package %s, %d events %d" % (state, package, len(rows), self.number))
        if staging_left(b):
            problems.append("left behind: %s" % staging_left(b))
        return problems

    def check_trace(self, text):
        """What this run publishes is on disk first: the extracted files
        before the first of them is renamed into the agent's folder, the
        package's new name once it is given."""
        lines = text.splitlines()
        publish = [i for i, l in enumerate(lines) if re.search(r"rename\w*\(AT_FDCWD, \"[^\"]*/\.nqa-install-[^\"]*/new/", l)]
        done = [i for i, l in enumerate(lines) if re.search(r"rename\w*\(.*\.nqp\", .*\.nqp\.done\"", l)]
        synced = lambda a, b: any(re.search(r"\b(f|fdata|sync)?sync(fs)?\(", l) for l in lines[a:b])
        problems = []
        if self.number == 5101:
            if not publish or not done:
                return ["no install seen in the trace"]
            if not synced(0, publish[0]):
                problems.append("extracted files renamed into place before any sync")
            if not synced(done[0] + 1, len(lines)):
                problems.append("the .done rename is not followed by a sync of its folder")
        return problems

    def recovery_lines(self, root):
        log = os.path.join(root, "work", "quick.log")
        text = open(log, errors="replace").read() if os.path.exists(log) else ""
        return sum(text.count(s) for s in RECOVERY_LINES)

    def recover(self, root):
        # The next start, without the switch: leftovers are settled whatever
        # the start asks for.
        self.recovery = self.run_agent(root, [])

    def check_recovered(self, root):
        problems = self.check_settled(root, False)
        if self.recovery.returncode != 0:
            problems.append("the next start ended with %d" % self.recovery.returncode)
        if self.recovery_lines(root) != int(self.interrupted):
            problems.append("%d lines on what was settled, for %s" % (
                self.recovery_lines(root), "a pass cut short" if self.interrupted else "nothing to settle"))
        if not problems:
            # And a start with the switch completes the job exactly once.
            self.run_agent(root, ["--install_plugins"])
            problems = ["after a start with the switch: " + p for p in self.check_settled(root, True)]
            if self.recovery_lines(root) != int(self.interrupted):
                problems.append("after a start with the switch: pass settled again")
        return problems


class PluginRemove(PluginInstall):
    name = "plugin_remove"
    number = 5105

    def prepare(self, root):
        b = self.tree.make(root)
        for name, text in NEW.items():
            os.makedirs(os.path.dirname(os.path.join(b, name)), exist_ok=True)
            with open(os.path.join(b, name), "w") as f:
                f.write(text)
        write_zip(os.path.join(b, REMOVAL), {n: "" for n in NEW})

    def package_state(self, root):
        return "waiting" if os.path.exists(os.path.join(self.bin(root), REMOVAL)) else "done"

    def check_settled(self, root, final):
        b = self.bin(root)
        present = [n for n in NEW if os.path.exists(os.path.join(b, n))]
        state = "all" if len(present) == len(NEW) else "none" if not present else "some: %s" % present
        rows = events(self.db(root), self.number)
        if rows is None:
            return ["the event store fails its integrity check"]
        expected = ("none", "done", 1) if final or state == "none" else ("all", "waiting", 0)
        problems = []
        if (state, self.package_state(root), len(rows)) != expected:
            problems.append("files %s, package %s, %d events %d" % (state, self.package_state(root), len(rows),
                                                                    self.number))
        if staging_left(b):
            problems.append("left behind: %s" % staging_left(b))
        return problems


class EventDb(AgentOperation):
    """Each event the module was told was stored is noted in a file after
    the call returned; every noted event must be in a consistent store."""
    name = "event_db"
    module = """
local M = {}
function M.init() return 0 end
function M.main()
  for i = 1, 4 do
    if dom:writeEvent('crash test ' .. i, 9000 + i, 0) then
      local f = io.open(dom:get('crash.told'), 'a'); f:write(i, '\\n'); f:close()
    end
  end
  return 0
end
return M
"""

    def __init__(self, tree):
        super().__init__(tree)
        self.paths = [lambda root: self.db(root), lambda root: self.db(root) + "-journal"]

    def prepare(self, root):
        b = self.tree.make(root)
        with open(os.path.join(b, "quick.lua"), "w") as f:
            f.write(self.module)

    def command(self, root):
        return [os.path.join(self.bin(root), "nq_agent"), "-w", os.path.join(root, "work"), "-a", "quick",
                "-d", "crash.told=" + os.path.join(root, "told")], None

    def check_crashed(self, root):
        rows = events(self.db(root))
        if rows is None:
            return ["the event store fails its integrity check"]
        told = []
        if os.path.exists(os.path.join(root, "told")):
            with open(os.path.join(root, "told")) as f:
                told = [int(x) for x in f.read().split()]
        stored = [n - 9000 for n, _ in rows]
        return ["event %d reported stored but missing" % i for i in told if i not in stored] + \
            (["an event stored twice"] if len(stored) != len(set(stored)) else [])

    def recover(self, root):
        os.replace(os.path.join(root, "told"), os.path.join(root, "told.1")) if os.path.exists(
            os.path.join(root, "told")) else None
        self.before = len(events(self.db(root)) or [])
        self.recovery = subprocess.run(self.command(root)[0], cwd=root, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    def check_recovered(self, root):
        rows = events(self.db(root))
        if rows is None:
            return ["the event store fails its integrity check"]
        problems = [] if self.recovery.returncode == 0 else ["the next run ended with %d" % self.recovery.returncode]
        if len(rows) != self.before + 4:
            problems.append("%d events after the next run, %d before" % (len(rows), self.before))
        return problems


class PidFile(AgentOperation):
    """A background start whose worker's main ends with 7 at once (so that
    the supervisor removes the pid file and ends), killed at each call on the
    pid file in any of its processes."""
    name = "pid_file"
    module = "return { init = function() return 0 end, main = function() return tonumber(dom:get('crash.code')) end }\n"

    def __init__(self, tree):
        super().__init__(tree)
        self.paths = [lambda root: self.pidfile(root)]

    def pidfile(self, root):
        return os.path.join(root, "agent.pid")

    def prepare(self, root):
        b = self.tree.make(root)
        with open(os.path.join(b, "quick.lua"), "w") as f:
            f.write(self.module)

    def start(self, root, code):
        return [os.path.join(self.bin(root), "nq_agent"), "-b", "-w", os.path.join(root, "work"), "-a", "quick",
                "-d", "crash.code=%d" % code], {"NQ_AGENT_PIDFILE": self.pidfile(root)}

    def command(self, root):
        return self.start(root, 7)

    def check_crashed(self, root):
        return []

    def recover(self, root):
        argv, env = self.start(root, 8)
        full = dict(os.environ)
        full.update(env)
        self.recovery = subprocess.run(argv, cwd=root, env=full, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        # The supervisor is on its own once the start returns: wait for its
        # report of the worker's end and for its processes to be gone.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not (
                "(exit 8)" in self.log(root) and not os.path.exists(self.pidfile(root))
                and not agent_processes(root)):
            time.sleep(0.05)

    def log(self, root):
        path = os.path.join(root, "work", "quick.log")
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    def check_recovered(self, root):
        problems = []
        if self.recovery.returncode != 0:
            problems.append("the next start ended with %d" % self.recovery.returncode)
        if agent_processes(root):
            problems.append("the next start did not end")
        if "(exit 8)" not in self.log(root):
            problems.append("no worker of the next start ran")
        if os.path.exists(self.pidfile(root)):
            problems.append("the pid file is left after the supervisor ended")
        return problems


def operations(settings):
    tree = AgentTree(settings["agent"])
    return [PluginInstall(tree), PluginRemove(tree), EventDb(tree), PidFile(tree)]
