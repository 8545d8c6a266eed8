#!/usr/bin/python3
"""Checks the loopback test servers with curl.

  loopback_selftest.py fetch        servers started by the ctest fixture
                                    (NQ_LOOPBACK_ENV names their servers.env)
  loopback_selftest.py lifecycle DIR  starts and stops servers itself in DIR
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(HERE, "loopback_servers.py")
CURL_EXIT = {"ok": 0, "partial": 18, "timeout": 28, "empty": 52, "recv": 56, "tls": 60,
             "redirects": 47, "protocol": 1}


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            env[key] = value
    return env


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", int(port)), timeout=0.5):
            return True
    except OSError:
        return False


def curl(*args, config=None, timeout=20):
    """(exit code, HTTP status, downloaded bytes, body) of one curl run; the
    status is the proxy's answer to CONNECT when there was no other."""
    with tempfile.NamedTemporaryFile() as body:
        argv = ["curl", "-sS", "--max-time", "10", "-o", body.name,
                "-w", "%{http_code} %{size_download} %{http_connect}"]
        if config is not None:
            argv += ["-K", "-"]  # keeps the proxy password off the command line
        result = subprocess.run(argv + list(args), input=config, capture_output=True, text=True,
                                timeout=timeout)
        code, size, connect = (result.stdout.split() + ["000", "0", "000"])[:3]
        with open(body.name, "rb") as f:
            return result.returncode, int(code) or int(connect), int(size), f.read()


def log_lines(path):
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


class Fetch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = read_env(os.environ["NQ_LOOPBACK_ENV"])
        root = cls.env["SITE_ROOT"]
        os.makedirs(os.path.join(root, "site"), exist_ok=True)
        cls.small = b"hello from the loopback site\n"
        cls.big = os.urandom(200000)
        for name, data in (("small.txt", cls.small), ("big.bin", cls.big)):
            with open(os.path.join(root, "site", name), "wb") as f:
                f.write(data)

    def url(self, key, path, host="127.0.0.1", scheme="http"):
        return "%s://%s:%s%s" % (scheme, host, self.env[key], path)

    def fault(self, path):
        return self.url("FAULT_PORT", path)

    def test_http_and_verified_https(self):
        ca = self.env["CA_FILE"]
        https = lambda host, port="HTTPS_PORT": self.url(port, "/site/small.txt", host, "https")
        cases = [
            ("http", [self.url("HTTP_PORT", "/site/small.txt")], "ok"),
            ("https by name", ["--cacert", ca, https("localhost")], "ok"),
            ("https by address", ["--cacert", ca, https("127.0.0.1")], "ok"),
            ("https without the test CA", ["--capath", "/nonexistent", "--cacert", self.env["UNTRUSTED_CA_FILE"],
                                           https("localhost")], "tls"),
            ("certificate for another name", ["--cacert", ca, https("127.0.0.1", "HTTPS_OTHER_NAME_PORT")], "tls"),
            ("certificate from an untrusted CA", ["--cacert", ca, https("localhost", "HTTPS_UNTRUSTED_PORT")], "tls"),
            ("other name when asked by that name",
             ["--cacert", ca, "--resolve", "%s:%s:127.0.0.1" % (self.env["HTTPS_OTHER_NAME"], self.env["HTTPS_OTHER_NAME_PORT"]),
              https(self.env["HTTPS_OTHER_NAME"], "HTTPS_OTHER_NAME_PORT")], "ok"),
        ]
        for name, args, outcome in cases:
            with self.subTest(name):
                rc, status, _, body = curl(*args)
                self.assertEqual(rc, CURL_EXIT[outcome])
                if outcome == "ok":
                    self.assertEqual((status, body), (200, self.small))

    def test_proxies(self):
        ca = self.env["CA_FILE"]
        plain = self.url("HTTP_PORT", "/site/small.txt")
        tls = self.url("HTTPS_PORT", "/site/small.txt", "localhost", "https")
        proxy = "http://127.0.0.1:%s" % self.env["HTTP_PROXY_PORT"]
        auth = "http://127.0.0.1:%s" % self.env["AUTH_PROXY_PORT"]
        with open(self.env["AUTH_PROXY_CREDENTIALS_FILE"]) as f:
            user, _, password = f.read().strip().partition(":")
        self.assertEqual(user, self.env["AUTH_PROXY_USER"])
        good = 'proxy-user = "%s:%s"\n' % (user, password)
        bad = 'proxy-user = "%s:wrong"\n' % user
        socks = "127.0.0.1:%s" % self.env["SOCKS5_PORT"]
        cases = [
            ("http proxy", ["-x", proxy, plain], None, (0, 200)),
            ("http proxy, CONNECT", ["-x", proxy, "--cacert", ca, tls], None, (0, 200)),
            ("auth proxy without credentials", ["-x", auth, plain], None, (0, 407)),
            # tinyproxy answers wrong credentials with 401, not 407
            ("auth proxy, wrong password", ["-x", auth, plain], bad, (0, 401)),
            ("auth proxy with credentials", ["-x", auth, plain], good, (0, 200)),
            ("auth proxy, CONNECT without credentials", ["-x", auth, "--cacert", ca, tls], None, (56, 407)),
            ("auth proxy, CONNECT with credentials", ["-x", auth, "--cacert", ca, tls], good, (0, 200)),
            ("socks5, name resolved by the proxy", ["--socks5-hostname", socks, plain], None, (0, 200)),
            ("socks5, https", ["--socks5-hostname", socks, "--cacert", ca, tls], None, (0, 200)),
        ]
        for name, args, config, expected in cases:
            with self.subTest(name):
                rc, status, _, body = curl(*args, config=config)
                self.assertEqual((rc, status), expected)
                if expected == (0, 200):
                    self.assertEqual(body, self.small)
        with open(os.path.join(self.env["STATE_DIR"], "tinyproxy-auth", "tinyproxy.log"), errors="replace") as f:
            self.assertNotIn(password, f.read())

    def test_faults(self):
        size = len(self.big)
        # (path, curl options, exit, status, check of the bytes received)
        cases = [
            ("/404/site/big.bin", [], "ok", 404, None),
            ("/404@*.txt/site/big.bin", [], "ok", 200, size),
            ("/500/site/big.bin", [], "ok", 500, None),
            ("/500once/site/big.bin", [], "ok", 500, None),
            ("/500once/site/big.bin", [], "ok", 200, size),
            ("/429/site/big.bin", [], "ok", 429, None),
            ("/429/site/big.bin", [], "ok", 200, size),
            ("/reset-once/site/big.bin", [], ("empty", "recv"), 0, None),
            ("/reset-once/site/big.bin", [], "ok", 200, size),
            ("/short/site/big.bin", [], "partial", 200, size // 2),
            ("/stall/site/big.bin", ["--speed-limit", "1000", "--speed-time", "2"], "timeout", 200, size // 2),
            ("/long/site/big.bin", [], "ok", 200, size),
            ("/endless/site/big.bin", ["--max-filesize", str(4 * size), "--max-time", "3"], "timeout", 200, "more"),
            ("/redirect/site/big.bin", ["-L"], "ok", 200, size),
            ("/redirect-file/site/big.bin", ["-L"], "protocol", 302, None),
            ("/redirect-loop/site/big.bin", ["-L", "--max-redirs", "3"], "redirects", 302, None),
            ("/nothing-here", [], "ok", 404, None),
            ("/../etc/passwd", ["--path-as-is"], "ok", 404, None),
        ]
        for path, args, outcome, status, received in cases:
            with self.subTest(path):
                rc, got_status, got_size, body = curl(*args, self.fault(path))
                self.assertIn(rc, [CURL_EXIT[o] for o in (outcome if isinstance(outcome, tuple) else (outcome,))])
                self.assertEqual(got_status, status)
                if received == "more":
                    self.assertGreater(got_size, size)
                elif received is not None:
                    self.assertEqual(got_size, received)
                    self.assertEqual(body, self.big[:received])
        long_line = [l for l in log_lines(self.env["FAULT_LOG"]) if l[1] == "/long/site/big.bin"][-1]
        self.assertGreater(int(long_line[4]), size)

    def test_redirect_to_file_names_the_file_url(self):
        result = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{redirect_url}",
                                 self.fault("/redirect-file/site/small.txt")],
                                capture_output=True, text=True, timeout=20)
        self.assertEqual(result.stdout, "file:///etc/passwd")

    def test_unchanged_file_answers_304_and_is_logged(self):
        for key, log in (("FAULT_PORT", "FAULT_LOG"), ("HTTP_PORT", "NGINX_ACCESS_LOG")):
            with self.subTest(key):
                url = self.url(key, "/site/big.bin")
                headers = subprocess.run(["curl", "-sS", "-D", "-", "-o", "/dev/null", url],
                                         capture_output=True, text=True, timeout=20).stdout
                fields = dict(line.split(": ", 1) for line in headers.replace("\r", "").split("\n") if ": " in line)
                etag = fields.get("ETag") or fields.get("etag")
                modified = fields.get("Last-Modified") or fields.get("last-modified")
                self.assertEqual(curl("-H", "If-None-Match: " + etag, url)[1], 304)
                self.assertEqual(curl("-H", "If-Modified-Since: " + modified, url)[1], 304)
                self.assertEqual(curl("-H", 'If-None-Match: "other"', url)[1], 200)
                lines = [l for l in log_lines(self.env[log]) if l[1] == "/site/big.bin"]
                not_modified = [l for l in lines if l[2] == "304"]
                self.assertEqual(len(not_modified), 2)
                self.assertTrue(all(int(l[3]) < 512 and l[4] == "0" for l in not_modified))
                self.assertIn("If-None-Match: " + etag, not_modified[0])

    def test_log_shows_connection_reuse_and_hides_credentials(self):
        urls = [self.fault("/site/small.txt?reuse"), self.fault("/site/big.bin?reuse")]
        subprocess.run(["curl", "-sS", "-o", "/dev/null", "-o", "/dev/null", "-u", "someone:s3cret-value"] + urls,
                       check=True, timeout=20)
        lines = [l for l in log_lines(self.env["FAULT_LOG"]) if l[1].endswith("?reuse")]
        self.assertEqual(len(lines), 2)
        self.assertEqual(lines[0][5], lines[1][5])  # one connection
        self.assertIn("Authorization: (redacted)", lines[0])
        with open(self.env["FAULT_LOG"]) as f:
            self.assertNotIn("s3cret", f.read())


class Lifecycle(unittest.TestCase):
    """Servers end on stop, when the watched process ends, and at their lifetime."""

    def setUp(self):
        self.base = sys.argv[2]
        os.makedirs(self.base, exist_ok=True)

    def run_servers(self, *args):
        return subprocess.run([sys.executable, SERVERS] + list(args), capture_output=True, text=True, timeout=90)

    def start(self, name, *extra, what="nginx,tinyproxy,tinyproxy-auth,microsocks,faults"):
        state = os.path.join(self.base, name)
        result = self.run_servers("start", "--dir", state, "--root", os.path.join(self.base, "root"),
                                  "--what", what, *extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.addCleanup(self.run_servers, "stop", "--dir", state)
        env = read_env(os.path.join(state, "servers.env"))
        ports = [v for k, v in env.items() if k.endswith("_PORT")]
        with open(os.path.join(state, "servers.pids")) as f:
            pids = [int(line.split()[1]) for line in f]
        with open(os.path.join(state, "supervisor.pid")) as f:
            pids.append(int(f.read()))
        self.assertTrue(ports and all(listening(p) for p in ports))
        return state, ports, pids

    def assert_all_gone(self, ports, pids, within):
        def alive(pid):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().split(") ")[-1][0] != "Z"
            except OSError:
                return False
        deadline = time.monotonic() + within
        while time.monotonic() < deadline and (any(map(listening, ports)) or any(map(alive, pids))):
            time.sleep(0.2)
        self.assertEqual([p for p in ports if listening(p)], [])
        self.assertEqual([p for p in pids if alive(p)], [])

    def test_stop_ends_every_server(self):
        state, ports, pids = self.start("all")
        self.assertEqual(self.run_servers("start", "--dir", state, "--root", state).returncode, 1)
        result = self.run_servers("stop", "--dir", state)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_all_gone(ports, pids, 1)
        self.assertFalse(os.path.exists(os.path.join(state, "servers.env")))
        self.assertEqual(self.run_servers("stop", "--dir", state).returncode, 0)

    def test_servers_end_with_the_watched_process(self):
        watched = subprocess.Popen(["sleep", "60"])
        self.addCleanup(watched.wait)
        self.addCleanup(watched.kill)
        _, ports, pids = self.start("watched", "--watch-pid", str(watched.pid), what="nginx,faults,microsocks")
        watched.kill()
        watched.wait()
        self.assert_all_gone(ports, pids, 15)

    def test_servers_end_at_their_lifetime(self):
        _, ports, pids = self.start("lifetime", "--lifetime", "2", what="tinyproxy,faults")
        self.assert_all_gone(ports, pids, 15)

    def test_supervisor_killed_takes_its_servers_along(self):
        _, ports, pids = self.start("killed", what="nginx,tinyproxy,microsocks,faults")
        os.kill(pids[-1], signal.SIGKILL)
        self.assert_all_gone(ports, pids, 15)
        self.start("killed", what="faults")  # the stale pid file is no obstacle


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in ("fetch", "lifecycle"):
        sys.exit(__doc__)
    suite = Fetch if sys.argv[1] == "fetch" else Lifecycle
    result = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromTestCase(suite))
    sys.exit(0 if result.wasSuccessful() else 1)
