#!/usr/bin/python3
"""Loopback servers for tests: a static web site over HTTP and HTTPS (nginx),
HTTP proxies without and with Basic credentials (tinyproxy), a SOCKS5 proxy
(microsocks) and a scripted fault server, all on free ports of 127.0.0.1.

  loopback_servers.py start --dir STATE_DIR --root SITE_ROOT [--what LIST]
                            [--timeout S] [--lifetime S] [--watch-pid PID]
  loopback_servers.py stop --dir STATE_DIR

"start" writes every configuration, key and log into STATE_DIR, starts the
servers under a small supervisor process and returns once all of them accept
connections; STATE_DIR/servers.env then names their ports and files (KEY=VALUE
lines, safe to source from sh). The supervisor stops them all on "stop", when
the process that ran "start" (or --watch-pid) has gone, or after --lifetime
seconds, so a killed test run leaves nothing listening. Everything runs as
the current user and writes only inside STATE_DIR.

The fault server serves SITE_ROOT like a static server, with a fault chosen by
the first path segment, FAULT or FAULT@PATTERN (the fault then applies only to
files whose base name matches the shell PATTERN, e.g. /short@*.zip/src/...):

  404  500           always that status
  500once  429       that status once per request target (429 with
                     "Retry-After: 1"), then the file
  reset-once         the connection reset without an answer once, then the file
  short              the full length announced, half the body sent, closed
  stall              the full length announced, half the body sent, then
                     nothing until --stall-seconds have passed
  long               more bytes sent than the Content-Length announced
  endless            no length announced; sends until the client goes away
                     (or --endless-seconds)
  redirect           302 to the same file without the fault segment
  redirect-file      302 to file:///etc/passwd
  redirect-loop      302 to itself

Plain paths serve the file with ETag and Last-Modified and answer 304 when
If-None-Match or If-Modified-Since match. GET /_reset forgets which "once"
faults have fired. Each answered request appends one line to
STATE_DIR/faults.log, tab-separated: method, request target, status, bytes
sent (headers included), body bytes sent, connection number, then one field
"Name: value" per request header (credentials shown as "(redacted)").
nginx writes STATE_DIR/nginx/access.log in the same shape, with a fixed set
of headers ("-" when absent). Both logs start empty at each start.
"""

import argparse
import ctypes
import email.utils
import fnmatch
import gzip
import http.server
import os
import posixpath
import pwd
import grp
import re
import secrets
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

LOOPBACK = "127.0.0.1"
KINDS = ("nginx", "tinyproxy", "tinyproxy-auth", "microsocks", "faults")
PROGRAMS = {"nginx": "nginx", "tinyproxy": "tinyproxy", "tinyproxy-auth": "tinyproxy",
            "microsocks": "microsocks"}
OTHER_NAME = "other-name.invalid"
PROXY_USER = "kit"
# Paths end up in server configurations and in servers.env, so only plain
# characters are accepted rather than quoting for each format.
SAFE_PATH = re.compile(r"^[A-Za-z0-9._/+,:=@-]+$")
STOP_GRACE = 5.0


def fail(message):
    sys.stderr.write("loopback_servers: %s\n" % message)
    sys.exit(1)


def find_program(name):
    for folder in ("/usr/sbin", "/usr/bin", "/sbin", "/bin"):
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    path = shutil.which(name)
    if not path:
        fail("%s is not installed (scripts/install-deps installs it)" % name)
    return path


def free_ports(count):
    """Distinct free loopback ports; all are held open until every one is chosen."""
    held = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((LOOPBACK, 0))
            held.append(s)
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


def listening(port):
    try:
        with socket.create_connection((LOOPBACK, port), timeout=0.5):
            return True
    except OSError:
        return False


# --- certificates ------------------------------------------------------------

def openssl(args, cwd):
    result = subprocess.run([find_program("openssl")] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    if result.returncode != 0:
        fail("openssl %s: %s" % (args[0], result.stderr.decode(errors="replace").strip()))


def make_ca(pki, name, subject):
    openssl(["req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "3",
             "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"], pki)


def make_server_cert(pki, name, ca, alt_names):
    with open(os.path.join(pki, name + ".ext"), "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=%s\n" % alt_names)
    openssl(["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name], pki)
    openssl(["x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
             "-set_serial", str(secrets.randbits(63)), "-days", "3", "-out", name + ".pem",
             "-extfile", name + ".ext"], pki)


def make_pki(state):
    pki = os.path.join(state, "pki")
    os.makedirs(pki, exist_ok=True)
    make_ca(pki, "ca", "/CN=Loopback test CA")
    make_server_cert(pki, "server", "ca", "DNS:localhost,IP:127.0.0.1")
    make_server_cert(pki, "other-name", "ca", "DNS:" + OTHER_NAME)
    make_ca(pki, "untrusted-ca", "/CN=Loopback untrusted CA")
    make_server_cert(pki, "untrusted", "untrusted-ca", "DNS:localhost,IP:127.0.0.1")
    return pki


# --- server configurations ---------------------------------------------------

NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 1;
{user}pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 512; }}
http {{
    log_format kit escape=none '$request_method\\t$request_uri\\t$status\\t$bytes_sent\\t$body_bytes_sent\\t$connection\\tIf-None-Match: $http_if_none_match\\tIf-Modified-Since: $http_if_modified_since\\tRange: $http_range\\tUser-Agent: $http_user_agent';
    access_log {dir}/access.log kit;
    client_body_temp_path {dir}/tmp/body;
    proxy_temp_path {dir}/tmp/proxy;
    fastcgi_temp_path {dir}/tmp/fastcgi;
    uwsgi_temp_path {dir}/tmp/uwsgi;
    scgi_temp_path {dir}/tmp/scgi;
    types {{ application/zip zip; text/plain ini sig txt; }}
    default_type application/octet-stream;
    sendfile on;
    keepalive_timeout 30s;
    keepalive_requests 100000;
    client_header_timeout 20s;
    send_timeout 20s;
    root {root};
    server {{ listen {host}:{http}; {deny} }}
    server {{ listen {host}:{https} ssl; ssl_certificate {pki}/server.pem; ssl_certificate_key {pki}/server.key; {deny}
              location ~ ^/to-http/(.*)$ {{ return 302 http://{host}:{http}/$1; }} }}
    server {{ listen {host}:{other} ssl; ssl_certificate {pki}/other-name.pem; ssl_certificate_key {pki}/other-name.key; {deny} }}
    server {{ listen {host}:{untrusted} ssl; ssl_certificate {pki}/untrusted.pem; ssl_certificate_key {pki}/untrusted.key; {deny} }}
}}
"""


def nginx_setup(state, root, pki, ports, env):
    folder = os.path.join(state, "nginx")
    os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
    for log in ("access.log", "error.log"):
        open(os.path.join(folder, log), "w").close()
    http, https, other, untrusted = ports
    user = ""
    if os.geteuid() == 0:
        # The workers would otherwise switch to an unprivileged account that
        # may not read the site root or write the temporary paths.
        user = "user %s %s;\n" % (pwd.getpwuid(os.geteuid()).pw_name,
                                  grp.getgrgid(os.getegid()).gr_name)
    conf = os.path.join(folder, "nginx.conf")
    # A repository served as a source keeps its lock, per-source state and
    # signing key in ".relay": never served.
    deny = "location ~ (^|/)[.]relay(/|$) { deny all; }"
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(user=user, dir=folder, root=root, pki=pki, host=LOOPBACK, deny=deny,
                                  http=http, https=https, other=other, untrusted=untrusted))
    env.update(HTTP_PORT=http, HTTPS_PORT=https, HTTPS_OTHER_NAME_PORT=other,
               HTTPS_OTHER_NAME=OTHER_NAME, HTTPS_UNTRUSTED_PORT=untrusted,
               CA_FILE=os.path.join(pki, "ca.pem"),
               UNTRUSTED_CA_FILE=os.path.join(pki, "untrusted-ca.pem"),
               NGINX_ACCESS_LOG=os.path.join(folder, "access.log"))
    return [find_program("nginx"), "-p", folder + "/", "-c", conf, "-e", os.path.join(folder, "error.log")]


def tinyproxy_setup(state, name, port, credentials):
    folder = os.path.join(state, name)
    os.makedirs(folder, exist_ok=True)
    lines = ["Port %d" % port, "Listen " + LOOPBACK, "Allow " + LOOPBACK, "Timeout 30",
             "MaxClients 64", "LogLevel Notice", "DisableViaHeader Yes",
             'PidFile "%s/tinyproxy.pid"' % folder, 'LogFile "%s/tinyproxy.log"' % folder]
    if credentials:
        lines.append("BasicAuth %s %s" % credentials)
    conf = os.path.join(folder, "tinyproxy.conf")
    write_private(conf, "\n".join(lines) + "\n")
    return [find_program("tinyproxy"), "-d", "-c", conf]


# --- supervisor --------------------------------------------------------------

PR_SET_PDEATHSIG = 1


def die_with_parent():
    """Runs in each server child: it gets SIGTERM when the supervisor dies."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except OSError:
        pass


def process_alive(pid):
    """True for a process that runs; a zombie (waiting for an init that may
    be slow to reap it) counts as gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def stop_children(children):
    for _, proc in children:
        if proc.poll() is None:
            proc.terminate()
    deadline = time.monotonic() + STOP_GRACE
    for _, proc in children:
        try:
            proc.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def supervise(state, specs, ports, env, ready_fd, timeout, lifetime, watch_pid):
    """The daemon: starts the servers, reports readiness, then keeps watch."""
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    children = []

    def report(message):
        os.write(ready_fd, message.encode())
        os.close(ready_fd)

    try:
        for name, argv in specs:
            log = open(os.path.join(state, name + ".out"), "wb")
            children.append((name, subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                                    stderr=subprocess.STDOUT, cwd=state,
                                                    preexec_fn=die_with_parent)))
            log.close()
        write_atomic(os.path.join(state, "servers.pids"),
                     "".join("%s %d\n" % (name, proc.pid) for name, proc in children))
        deadline = time.monotonic() + timeout
        waiting = list(ports)
        while waiting:
            for name, proc in children:
                if proc.poll() is not None:
                    raise RuntimeError("%s exited with %s (see %s/%s.out)"
                                       % (name, proc.returncode, state, name))
            if stopping or time.monotonic() > deadline:
                raise RuntimeError("not listening after %gs: ports %s" % (timeout, waiting))
            waiting = [p for p in waiting if not listening(p)]
            if waiting:
                time.sleep(0.1)
        write_atomic(os.path.join(state, "servers.env"),
                     "".join("%s=%s\n" % (k, env[k]) for k in sorted(env)))
        report("ok")
    except Exception as e:  # the starter prints it; nothing may stay up
        stop_children(children)
        report(str(e))
        return 1

    end = time.monotonic() + lifetime if lifetime > 0 else None
    why = "stop requested"
    while not stopping:
        if watch_pid and not process_alive(watch_pid):
            why = "process %d has gone" % watch_pid
            break
        if end and time.monotonic() > end:
            why = "lifetime of %gs reached" % lifetime
            break
        gone = [name for name, proc in children if proc.poll() is not None]
        if gone:
            why = "%s exited" % ", ".join(gone)
            break
        time.sleep(0.2)
    print("stopping: %s" % why, flush=True)
    stop_children(children)
    try:
        os.remove(os.path.join(state, "supervisor.pid"))
    except FileNotFoundError:
        pass
    return 0


def start(args):
    state = os.path.abspath(args.dir)
    root = os.path.abspath(args.root)
    for path in (state, root):
        if not SAFE_PATH.match(path):
            fail("unsupported characters in path %s" % path)
    what = [w.strip() for w in args.what.split(",") if w.strip()]
    unknown = [w for w in what if w not in KINDS]
    if unknown or not what:
        fail("--what takes a list of %s" % ",".join(KINDS))
    os.makedirs(state, exist_ok=True)
    os.makedirs(root, exist_ok=True)
    pid_file = os.path.join(state, "supervisor.pid")
    if supervisor_pid(state):
        fail("servers already running for %s (stop them first)" % state)
    for stale in ("servers.env", "servers.pids"):
        if os.path.exists(os.path.join(state, stale)):
            os.remove(os.path.join(state, stale))
    for name in what:
        if name in PROGRAMS:
            find_program(PROGRAMS[name])

    env = {"LOOPBACK_HOST": LOOPBACK, "STATE_DIR": state, "SITE_ROOT": root}
    specs, ports = [], []
    if "nginx" in what:
        pki = make_pki(state)
        nginx_ports = free_ports(4)
        specs.append(("nginx", nginx_setup(state, root, pki, nginx_ports, env)))
        ports += nginx_ports
    if "tinyproxy" in what:
        port, = free_ports(1)
        specs.append(("tinyproxy", tinyproxy_setup(state, "tinyproxy", port, None)))
        env["HTTP_PROXY_PORT"] = port
        ports.append(port)
    if "tinyproxy-auth" in what:
        port, = free_ports(1)
        credentials = (PROXY_USER, secrets.token_hex(12))
        credentials_file = os.path.join(state, "proxy-credentials")
        write_private(credentials_file, "%s:%s\n" % credentials)
        specs.append(("tinyproxy-auth", tinyproxy_setup(state, "tinyproxy-auth", port, credentials)))
        env.update(AUTH_PROXY_PORT=port, AUTH_PROXY_USER=PROXY_USER,
                   AUTH_PROXY_CREDENTIALS_FILE=credentials_file)
        ports.append(port)
    if "microsocks" in what:
        port, = free_ports(1)
        specs.append(("microsocks", [find_program("microsocks"), "-i", LOOPBACK, "-p", str(port)]))
        env["SOCKS5_PORT"] = port
        ports.append(port)
    if "faults" in what:
        port, = free_ports(1)
        log = os.path.join(state, "faults.log")
        open(log, "w").close()
        specs.append(("faults", [sys.executable, os.path.abspath(__file__), "fault-server",
                                 "--port", str(port), "--root", root, "--log", log]))
        env.update(FAULT_PORT=port, FAULT_LOG=log)
        ports.append(port)

    watch_pid = args.watch_pid if args.watch_pid is not None else os.getppid()
    read_fd, write_fd = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_fd)
        os.setsid()
        # Nothing may hold the caller's pipes open: ctest waits for them.
        null = os.open(os.devnull, os.O_RDONLY)
        out = os.open(os.path.join(state, "supervisor.out"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(null, 0)
        os.dup2(out, 1)
        os.dup2(out, 2)
        os.close(null)
        os.close(out)
        sys.stdout = os.fdopen(1, "w")
        sys.stderr = os.fdopen(2, "w")
        write_atomic(pid_file, "%d\n" % os.getpid())
        code = 1
        try:
            code = supervise(state, specs, ports, env, write_fd, args.timeout, args.lifetime, watch_pid)
        finally:
            os._exit(code)
    os.close(write_fd)
    answer = b""
    deadline = time.monotonic() + args.timeout + STOP_GRACE + 5
    while time.monotonic() < deadline:
        ready, _, _ = select.select([read_fd], [], [], 0.5)
        if ready:
            chunk = os.read(read_fd, 4096)
            if not chunk:
                break
            answer += chunk
    os.close(read_fd)
    if answer != b"ok":
        if not answer:
            os.kill(pid, signal.SIGTERM)
        fail("start failed: %s" % (answer.decode(errors="replace") or "no answer from the supervisor"))
    print("servers listening; state in %s/servers.env" % state)


def supervisor_pid(state):
    """The pid of the supervisor running for state, 0 when there is none
    (a pid file left by a killed one names no process of ours)."""
    try:
        with open(os.path.join(state, "supervisor.pid")) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return 0
    me = os.path.basename(__file__).encode()
    return pid if process_alive(pid) and any(me in a for a in cmdline(pid)) else 0


def stop(args):
    state = os.path.abspath(args.dir)
    pid_file = os.path.join(state, "supervisor.pid")
    pid = supervisor_pid(state)
    if pid:
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + STOP_GRACE + 10
        while process_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        if process_alive(pid):
            os.kill(pid, signal.SIGKILL)
    # Should the supervisor have been killed, its children got SIGTERM from
    # the kernel; anything still up under a recorded pid (with the program it
    # was started as) is stopped here.
    try:
        with open(os.path.join(state, "servers.pids")) as f:
            recorded = [line.split() for line in f if line.strip()]
    except OSError:
        recorded = []
    for name, child in recorded:
        child = int(child)
        line = cmdline(child)
        # Every server but microsocks names a path in STATE on its command
        # line (nginx keeps it in the title it gives itself).
        ours = line and (state.encode() in b" ".join(line) or
                         (name == "microsocks" and os.path.basename(line[0]) == b"microsocks"))
        if ours and process_alive(child):
            try:
                os.kill(child, signal.SIGTERM if name == "nginx" else signal.SIGKILL)
            except ProcessLookupError:
                pass
    for stale in (pid_file, os.path.join(state, "servers.env")):
        try:
            os.remove(stale)
        except FileNotFoundError:
            pass
    print("servers stopped for %s" % state)


# --- fault server ------------------------------------------------------------

FAULTS = ("404", "500", "500once", "429", "reset-once", "short", "stall", "long", "endless",
          "redirect", "redirect-file", "redirect-loop", "drip", "garbage", "gzip")
REDACTED = ("authorization", "proxy-authorization", "cookie")


class CountingWriter:
    def __init__(self, raw):
        self.raw = raw
        self.count = 0
        self.body = 0

    def write(self, data):
        n = self.raw.write(data)
        self.count += len(data)
        return n

    def flush(self):
        self.raw.flush()


class FaultServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, root, log, stall, endless):
        super().__init__(address, FaultHandler)
        self.root = root
        self.stall_seconds = stall
        self.endless_seconds = endless
        self.lock = threading.Lock()
        self.fired = set()
        self.connections = 0
        self.log = open(log, "a", buffering=1)

    def first_time(self, key):
        with self.lock:
            if key in self.fired:
                return False
            self.fired.add(key)
            return True

    def record(self, fields):
        line = "\t".join(re.sub(r"[\t\r\n]", " ", str(f)) for f in fields)
        with self.lock:
            self.log.write(line + "\n")


class FaultHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "faults/1"
    timeout = 30  # idle keep-alive connections end

    def setup(self):
        super().setup()
        self.wfile = CountingWriter(self.wfile)
        with self.server.lock:
            self.server.connections += 1
            self.connection_number = self.server.connections

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.answer(True)

    def do_HEAD(self):
        self.answer(False)

    def answer(self, with_body):
        self.wfile.count = self.wfile.body = 0
        self.status = 0
        if int(self.headers.get("Content-Length") or 0):
            self.close_connection = True  # no request body is read
        target = urllib.parse.urlsplit(self.path).path
        if target == "/_reset":
            with self.server.lock:
                self.server.fired.clear()
            self.simple(200, "reset\n", with_body)
            return
        try:
            self.dispatch(target, with_body)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            self.close_connection = True
        finally:
            headers = ["%s: %s" % (k, "(redacted)" if k.lower() in REDACTED else v)
                       for k, v in self.headers.items()]
            self.server.record([self.command, self.path, self.status, self.wfile.count,
                                self.wfile.body, self.connection_number] + headers)

    def send_response(self, code, message=None):
        self.status = code
        super().send_response(code, message)

    def body(self, data):
        self.wfile.write(data)
        self.wfile.body += len(data)

    def simple(self, code, text, with_body, extra=()):
        data = text.encode()
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if with_body:
            self.body(data)

    def file_path(self, rest):
        parts = [p for p in rest.split("/") if p]
        if any(p in (".", "..") for p in parts):
            return None
        path = os.path.join(self.server.root, *parts) if parts else self.server.root
        return path if os.path.isfile(path) else None

    def dispatch(self, target, with_body):
        target = urllib.parse.unquote(target)
        fault, rest = None, target
        segments = target.split("/", 2)
        if len(segments) > 1:
            name, _, pattern = segments[1].partition("@")
            if name in FAULTS:
                rest = "/" + (segments[2] if len(segments) > 2 else "")
                if fnmatch.fnmatchcase(posixpath.basename(rest), pattern or "*"):
                    fault = name
        path = self.file_path(rest)
        key = (fault, self.path)
        if fault == "404" or path is None:
            return self.simple(404, "not found\n", with_body)
        if fault == "500" or (fault == "500once" and self.server.first_time(key)):
            return self.simple(500, "scripted failure\n", with_body)
        if fault == "429" and self.server.first_time(key):
            return self.simple(429, "slow down\n", with_body, [("Retry-After", "1")])
        if fault == "reset-once" and self.server.first_time(key):
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            return
        if fault in ("redirect", "redirect-file", "redirect-loop"):
            location = {"redirect": rest, "redirect-file": "file:///etc/passwd",
                        "redirect-loop": self.path}[fault]
            return self.simple(302, "moved\n", with_body, [("Location", location)])

        if fault == "garbage":  # a captive portal's page, whatever was asked
            return self.simple(200, '<html><meta http-equiv="refresh" content="0;url=/login"></html>\n',
                               with_body)
        with open(path, "rb") as f:
            data = f.read()
        st = os.stat(path)
        etag = '"%x-%x"' % (int(st.st_mtime), st.st_size)
        modified = email.utils.formatdate(int(st.st_mtime), usegmt=True)
        if fault is None and self.unchanged(etag, int(st.st_mtime)):
            self.send_response(304)
            self.send_header("ETag", etag)
            self.send_header("Last-Modified", modified)
            self.end_headers()
            return
        if fault == "gzip":  # compressed although the client asked for identity
            data = gzip.compress(data)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)
        if fault == "gzip":
            self.send_header("Content-Encoding", "gzip")
        if fault == "endless":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if not with_body:
            return
        if fault == "drip":  # one byte at a time, 0.2 s apart, until done or closed
            for i in range(len(data)):
                self.body(data[i:i + 1])
                self.wfile.flush()
                if self.wait_for_close(0.2):
                    break
            self.close_connection = True
            return
        if fault in ("short", "stall"):
            self.body(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            if fault == "stall":
                self.wait_for_close(self.server.stall_seconds)
        elif fault == "long":
            self.body(data + b"\0" * max(len(data), 65536))
            self.close_connection = True
        elif fault == "endless":
            end = time.monotonic() + self.server.endless_seconds
            chunk = (data or b"\0") * max(1, 65536 // max(1, len(data)))
            while time.monotonic() < end:
                self.body(chunk)
        else:
            self.body(data)

    def wait_for_close(self, seconds):
        """Sends nothing for the given time, or until the client closes (then true)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            readable, _, _ = select.select([self.connection], [], [], min(0.2, seconds))
            if readable:
                try:
                    if not self.connection.recv(4096):
                        return True
                except OSError:
                    return True
        return False

    def unchanged(self, etag, mtime):
        tags = self.headers.get("If-None-Match")
        if tags is not None:
            return tags.strip() == "*" or etag in [t.strip() for t in tags.split(",")]
        since = self.headers.get("If-Modified-Since")
        if since:
            try:
                return mtime <= email.utils.parsedate_to_datetime(since).timestamp()
            except (TypeError, ValueError):
                return False
        return False


def fault_server(args):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server = FaultServer((LOOPBACK, args.port), os.path.abspath(args.root), args.log,
                         args.stall_seconds, args.endless_seconds)
    server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description="Loopback servers for tests.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("start", help="start servers and write STATE_DIR/servers.env")
    p.add_argument("--dir", required=True, help="state folder (configurations, keys, logs)")
    p.add_argument("--root", required=True, help="folder the web servers serve")
    p.add_argument("--what", default=",".join(KINDS), help="comma-separated: " + ",".join(KINDS))
    p.add_argument("--timeout", type=float, default=30, help="seconds to wait for the servers")
    p.add_argument("--lifetime", type=float, default=3600, help="seconds before they stop by themselves (0: never)")
    p.add_argument("--watch-pid", type=int, help="stop when this process ends (default: the caller; 0: none)")
    p = sub.add_parser("stop", help="stop the servers started for STATE_DIR")
    p.add_argument("--dir", required=True)
    p = sub.add_parser("fault-server", help="run the fault server in the foreground")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--stall-seconds", type=float, default=60)
    p.add_argument("--endless-seconds", type=float, default=60)
    args = parser.parse_args()
    {"start": start, "stop": stop, "fault-server": fault_server}[args.command](args)


if __name__ == "__main__":
    main()
