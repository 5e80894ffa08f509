"""velquist serve guarding its store and its callers, over loopback only, at
ports the server chose: a store replaced or deleted under the server gets
503 with the reason for every later request (no 201 for a record the path's
store does not hold) and its stop leaves the new store's log alone; the
Host and Origin rules; an enrolment retried with the same name and record;
/metrics reloaded like the other routes; the token's length, --make-token;
the client's address behind a trusted proxy; the reason of every error.

Usage: serve_guard_test.py WORK_DIR [unittest options]. Needs $VELQUIST_PROGRAM.
"""

import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_support as vs   # noqa: E402

WORK = None


def path(name):
    return os.path.join(WORK, name)


def remove_store(target):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(target + suffix):
            os.remove(target + suffix)


def fresh_store(name, base="base.db"):
    target = path(name)
    remove_store(target)
    shutil.copyfile(path(base), target)
    return target


def text_of(file):
    with open(file) as f:
        return f.read()


def names_in(store):
    listed = vs.run("store", "list", store).stdout.decode().splitlines()
    return {line.split("\t")[1] for line in listed if "\t" in line}


def raw_request(server, head, body=b""):
    """The status and the JSON body of a request written as it is."""
    with socket.create_connection((server.host, server.port), timeout=60) as s:
        s.sendall(head + b"Connection: close\r\n\r\n" + body)
        reply = vs.read_until_closed(s)
    status_line, _, rest = reply.partition(b"\r\n")
    body = rest.split(b"\r\n\r\n", 1)[1]
    return int(status_line.split()[1]), json.loads(body) if body.startswith(b"{") else body


class GuardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gallery = vs.synth(path("g.vq"), 50, 2, 21)
        vs.make_store(path("base.db"), 1000, path("g.vq"))
        cls.fresh = vs.synth(path("fresh.vq"), 600, 1, 22)
        with open(path("late.rec"), "wb") as f:
            f.write(cls.fresh[7])
        with open(path("late.rec.names"), "wb") as f:
            f.write(b"added to the new store\n")

    def assert_lost(self, status, body):
        self.assertEqual(status, 503, body)
        self.assertEqual(body["reason"], "store_replaced", body)
        self.assertIn("no longer names the store file", body["error"])

    def test_a_replaced_store_acknowledges_nothing_more(self):
        store = fresh_store("replaced.db")
        other = fresh_store("other.db")
        answers = []   # (sent after the replacement, status, body, name)
        lock = threading.Lock()
        replaced = threading.Event()
        with vs.Server(store, work=WORK) as server:
            status, info = server.json("GET", "/v1/info")
            st = os.stat(store)
            self.assertEqual(info["file"], {"device": st.st_dev, "inode": st.st_ino})

            def enrol(k, barrier):
                barrier.wait()
                for i in range(k, len(self.fresh), 4):
                    after = replaced.is_set()
                    name = "r-%d" % i
                    status, body = server.json("POST", "/v1/records?name=" + name, self.fresh[i])
                    with lock:
                        answers.append((after, status, body, name))
                    if after and i > 400:
                        return

            clients = threading.Thread(target=vs.run_clients, args=(4, enrol))
            clients.start()
            while len(answers) < 40:
                time.sleep(0.005)
            os.replace(other, store)
            replaced.set()
            clients.join()
            # Reads too, and the health check, until the restart.
            for method, target, body in (("POST", "/v1/search", self.gallery[0]), ("GET", "/v1/info", None),
                                         ("GET", "/v1/records?limit=5", None), ("GET", "/v1/records/1", None),
                                         ("GET", "/metrics", None), ("GET", "/healthz", None),
                                         ("DELETE", "/v1/records/1", None)):
                with self.subTest(target=target):
                    status, _, data = server.request(method, target, body)
                    self.assert_lost(status, json.loads(data))
            self.assertEqual(server.stop(), 0)
        self.assertIn("was replaced or deleted under the server", server.stderr())
        held = names_in(store)
        late = [a for a in answers if a[0]]
        self.assertGreater(len(late), 10)
        for after, status, body, name in late:
            self.assertIn(status, (201, 503), body)
            if status == 201:
                self.assertIn(name, held)   # never: the new store has none of them
            else:
                self.assert_lost(status, body)
        self.assertEqual([a for a in late if a[1] == 201], [])
        self.assertTrue(any(a[1] == 201 for a in answers if not a[0]))
        self.assertEqual(held, names_in(path("base.db")))
        self.assertEqual(vs.run("store", "check", store, check=False).returncode, 0)
        with vs.Server(store, work=WORK) as again:
            self.assertEqual(again.json("GET", "/v1/info")[1]["records"], len(self.gallery))
            self.assertEqual(again.stop(), 0)

    def test_a_store_replaced_while_idle_is_let_go(self):
        # The old store's log, still named S-wal beside the new S, holds
        # frames of the old file: the stop empties it (through the descriptor
        # it has open) rather than leave it to be read into the new store.
        store = fresh_store("idle.db")
        other = fresh_store("idle-other.db")
        vs.run("store", "add", other, path("late.rec"))
        with vs.Server(store, work=WORK) as server:
            for k in range(5):
                status, body = server.json("POST", "/v1/records?name=old-%d" % k, self.fresh[500 + k])
                self.assertEqual(status, 201, body)
            self.assertGreater(os.path.getsize(store + "-wal"), 0)
            os.replace(other, store)
            # Without a request the server notices within a second or two and
            # lets go of the old log: another process then reads the new store.
            deadline = time.monotonic() + 30
            while "no longer names the store file" not in server.stderr():
                self.assertLess(time.monotonic(), deadline, server.stderr())
                time.sleep(0.05)
            self.assertEqual(os.path.getsize(store + "-wal"), 0)
            check = vs.run("store", "check", store, check=False)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            self.assertEqual(names_in(store), names_in(path("base.db")) | {"added to the new store"})
            self.assertEqual(server.stop(), 0)
        self.assertIn("was replaced or deleted under the server", server.stderr())
        check = vs.run("store", "check", store, check=False)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(names_in(store), names_in(path("base.db")) | {"added to the new store"})

    def test_a_deleted_store_and_the_log_of_its_successor(self):
        # The store deleted and made anew while the server runs, a writer of the
        # new one holding its log: the old server's stop must not delete the
        # new store's S-wal (SQLite removes it by name at the last close).
        store = fresh_store("deleted.db")
        holder = None
        with vs.Server(store, work=WORK) as server:
            status, body = server.json("POST", "/v1/records?name=before", self.fresh[3])
            self.assertEqual(status, 201, body)
            remove_store(store)
            shutil.copyfile(path("base.db"), store)
            # A reader of the new store keeps its log from being checkpointed and removed.
            holder = subprocess.Popen([sys.executable, "-c", (
                "import sqlite3, sys\n"
                "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                "db.execute('BEGIN'); db.execute('SELECT count(*) FROM records').fetchone()\n"
                "print('holding', flush=True); sys.stdin.read()\n"), store],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.assertEqual(holder.stdout.readline(), b"holding\n")
            vs.run("store", "add", store, path("late.rec"))
            self.assertTrue(os.path.getsize(store + "-wal") > 0)
            # No request in between: the stop finds the store gone.
            self.assertEqual(server.stop(), 0)
        self.assertIn("was replaced or deleted under the server", server.stderr())
        holder.kill()   # without its close's checkpoint: the add is in S-wal alone
        holder.wait()
        holder.stdin.close()
        holder.stdout.close()
        held = names_in(store)
        self.assertIn("added to the new store", held)
        self.assertNotIn("before", held)
        self.assertEqual(vs.run("store", "check", store, check=False).returncode, 0)

        # Deleted, not replaced: every request is refused, nothing is made by name.
        store = fresh_store("gone.db")
        with vs.Server(store, work=WORK) as server:
            remove_store(store)
            status, body = server.json("POST", "/v1/records?name=after", self.fresh[4])
            self.assert_lost(status, body)
            self.assertIn("it was deleted", body["error"])
            self.assert_lost(*server.json("GET", "/healthz"))
            self.assert_lost(*server.json("POST", "/v1/search", self.gallery[1]))
            self.assertEqual(server.stop(), 0)
        self.assertEqual([f for f in os.listdir(WORK) if f.startswith("gone.db")], [])

    def test_host_and_origin(self):
        store = fresh_store("hosts.db")
        with vs.Server(store, "--allow-host", "desk.example", "--allow-host", "Second.Example", work=WORK) as server:
            port = server.port
            own = "127.0.0.1:%d" % port
            record = iter(self.fresh[100:])
            cases = [
                # what, method, route, headers, status, reason
                ("own address", "GET", "/v1/info", {"Host": own}, 200, None),
                ("localhost", "GET", "/v1/info", {"Host": "localhost:%d" % port}, 200, None),
                ("localhost in capitals", "GET", "/v1/info", {"Host": "LOCALHOST:%d" % port}, 200, None),
                ("[::1]", "GET", "/v1/info", {"Host": "[::1]:%d" % port}, 200, None),
                ("allowed name, any port", "GET", "/v1/info", {"Host": "desk.example:443"}, 200, None),
                ("allowed name, no port", "GET", "/v1/info", {"Host": "second.example"}, 200, None),
                ("foreign name", "GET", "/v1/info", {"Host": "evil.example:%d" % port}, 403, "host_refused"),
                ("foreign name on the page", "GET", "/", {"Host": "evil.example"}, 403, "host_refused"),
                ("foreign name on the health check", "GET", "/healthz", {"Host": "evil.example"}, 403,
                 "host_refused"),
                ("own name, other port", "GET", "/v1/info", {"Host": "127.0.0.1:%d" % (port + 1)}, 403,
                 "host_refused"),
                ("own name, no port", "GET", "/v1/info", {"Host": "localhost"}, 403, "host_refused"),
                ("a suffix of an allowed name", "GET", "/v1/info", {"Host": "evil.desk.example"}, 403,
                 "host_refused"),
                ("malformed", "GET", "/v1/info", {"Host": "127.0.0.1:%dx" % port}, 403, "host_refused"),
                ("search with a foreign Origin (a read)", "POST", "/v1/search", {"Origin": "http://evil.example"}, 200,
                 None),
                ("write without Origin, text/plain", "POST", "/v1/records?name=plain",
                 {"Content-Type": "text/plain"}, 201, None),
                ("write from the own page", "POST", "/v1/records?name=own", {"Origin": "http://" + own}, 201, None),
                ("write from an allowed name", "POST", "/v1/records?name=allowed",
                 {"Origin": "https://desk.example", "Host": "desk.example"}, 201, None),
                ("write from a foreign page", "POST", "/v1/records?name=evil",
                 {"Origin": "http://evil.example", "Content-Type": "text/plain"}, 403, "origin_refused"),
                ("write from a foreign page and Host", "POST", "/v1/records?name=evil2",
                 {"Origin": "http://evil.example", "Host": "evil.example"}, 403, "host_refused"),
                ("write from another port of the own name", "POST", "/v1/records?name=evil3",
                 {"Origin": "http://127.0.0.1:%d" % (port + 1)}, 403, "origin_refused"),
                ("write from a null origin", "POST", "/v1/records?name=evil4", {"Origin": "null"}, 403,
                 "origin_refused"),
                ("write marked cross-site", "POST", "/v1/records?name=evil5", {"Sec-Fetch-Site": "cross-site"}, 403,
                 "origin_refused"),
                ("write marked same-origin", "POST", "/v1/records?name=same", {"Sec-Fetch-Site": "same-origin"}, 201,
                 None),
                ("removal from a foreign page", "DELETE", "/v1/records/1", {"Origin": "http://evil.example"}, 403,
                 "origin_refused"),
            ]
            for what, method, target, headers, want, reason in cases:
                with self.subTest(what):
                    body = next(record) if method == "POST" else None
                    status, _, data = server.request(method, target, body, headers)
                    self.assertEqual(status, want, data[:300])
                    if reason:
                        self.assertEqual(json.loads(data)["reason"], reason)
            # No Host at all (HTTP/1.0): accepted.
            status, body = raw_request(server, b"GET /v1/info HTTP/1.0\r\n")
            self.assertEqual(status, 200, body)
            self.assertEqual(server.stop(), 0)
        held = names_in(store)
        self.assertTrue({"plain", "own", "allowed", "same"} <= held, held)
        self.assertFalse({"evil", "evil2", "evil3", "evil4", "evil5"} & held, held)

    def test_a_retried_enrolment(self):
        store = fresh_store("retry.db")
        first, other = self.fresh[200], self.fresh[201]
        with vs.Server(store, work=WORK) as server:
            status, created = server.json("POST", "/v1/records?name=retried&unless_duplicate=true", first)
            self.assertEqual(status, 201, created)
            # Again, as a client would after a lost answer: with and without the duplicate search.
            for target in ("/v1/records?name=retried&unless_duplicate=true", "/v1/records?name=retried"):
                with self.subTest(target=target):
                    status, body = server.json("POST", target, first)
                    self.assertEqual(status, 200, body)
                    self.assertEqual((body["id"], body["name"], body["repeated"]), (created["id"], "retried", True))
            status, body = server.json("POST", "/v1/records?name=retried", other)
            self.assertEqual((status, body["reason"], body["id"]), (409, "name_taken", created["id"]), body)
            self.assertTrue(body["error"])
            # The same record under another name is a duplicate, with its error text and reason.
            status, body = server.json("POST", "/v1/records?name=again&unless_duplicate=true", first)
            self.assertEqual((status, body["reason"]), (409, "duplicate"), body)
            self.assertTrue(body["error"])
            self.assertIn(created["id"], [d["id"] for d in body["duplicates"]])
            self.assertEqual(server.stop(), 0)
        listed = [n for n in names_in(store) if n in ("retried", "again")]
        self.assertEqual(listed, ["retried"])

    def test_metrics_are_reloaded(self):
        store = fresh_store("metrics.db")
        with open(path("elsewhere.rec"), "wb") as f:
            f.write(self.fresh[300])
        with vs.Server(store, work=WORK) as server:
            _, _, before = server.request("GET", "/metrics")
            self.assertIn(b"velquist_records %d\n" % len(self.gallery), before)
            vs.run("store", "add", store, path("elsewhere.rec"))
            status, _, after = server.request("GET", "/metrics")
            self.assertEqual(status, 200)
            self.assertIn(b"velquist_records %d\n" % (len(self.gallery) + 1), after)
            self.assertIn(b"velquist_reloads_total 1\n", after)
            self.assertEqual(server.stop(), 0)

    def test_tokens(self):
        made = path("made.token")
        if os.path.exists(made):
            os.remove(made)
        done = vs.run("serve", "--make-token", made)
        self.assertIn(b"wrote a new token", done.stderr)
        token = text_of(made)
        self.assertRegex(token, r"^[0-9a-f]{64}\n$")
        self.assertEqual(stat.S_IMODE(os.stat(made).st_mode), 0o600)
        if os.path.exists(made + "2"):
            os.remove(made + "2")
        vs.run("serve", "--make-token", made + "2")
        self.assertNotEqual(text_of(made + "2"), token)
        os.remove(made + "2")
        # Never over a file that exists, whatever it holds.
        again = vs.run("serve", "--make-token", made, check=False)
        self.assertEqual(again.returncode, 1)
        self.assertIn(b"File exists", again.stderr)
        self.assertEqual(text_of(made), token)
        self.assertEqual(vs.run("serve", "--make-token", made, "--store", "x.db", check=False).returncode, 2)
        # A short token is refused at the start.
        short = path("short.token")
        with open(short, "w") as f:
            f.write("ab\n")
        os.chmod(short, 0o600)
        refused = vs.run("serve", "--store", path("base.db"), "--listen", "127.0.0.1:0", "--token-file", short,
                         check=False, timeout=60)
        self.assertEqual(refused.returncode, 1)
        self.assertIn(b"the token has 2 bytes", refused.stderr)
        # The made one serves.
        store = fresh_store("token.db")
        with vs.Server(store, "--token-file", made, work=WORK) as server:
            self.assertEqual(server.request("GET", "/v1/info")[0], 401)
            status, _, data = server.request("GET", "/v1/info", None, {"Authorization": "Bearer " + token.strip()})
            self.assertEqual(status, 200, data)
            self.assertEqual(server.stop(), 0)

    def test_client_address_behind_a_trusted_proxy(self):
        token_file = path("proxy.token")
        with open(token_file, "w") as f:
            f.write("a-token-long-enough-%d\n" % os.getpid())
        os.chmod(token_file, 0o600)
        store = fresh_store("proxy.db")
        forwarded = {"X-Forwarded-For": "192.0.2.7, 198.51.100.9"}
        for trusted, shown in (("127.0.0.1", "198.51.100.9"), ("127.0.0.9", "127.0.0.1")):
            with self.subTest(trusted=trusted):
                with vs.Server(store, "--token-file", token_file, "--trust-proxy", trusted, work=WORK) as server:
                    self.assertEqual(server.request("GET", "/v1/info", None, forwarded)[0], 401)
                    self.assertEqual(server.stop(), 0)
                self.assertIn("authentication failed (no bearer token): GET /v1/info from %s" % shown, server.stderr())
        with vs.Server(store, "--trust-proxy", "127.0.0.1", work=WORK) as server:
            status, body = server.json("POST", "/v1/records?name=proxied", self.fresh[400],
                                       {"X-Forwarded-For": "not an address, 203.0.113.5"})
            self.assertEqual(status, 201, body)
            status, body = server.json("GET", "/v1/records/%d" % body["id"])
            self.assertEqual(body["source"], "velquist serve, from 203.0.113.5")
            status, body = server.json("POST", "/v1/records?name=proxied2", self.fresh[401],
                                       {"X-Forwarded-For": "203.0.113.5, garbage"})
            status, body = server.json("GET", "/v1/records/%d" % body["id"])
            self.assertEqual(body["source"], "velquist serve, from 127.0.0.1")
            self.assertEqual(server.stop(), 0)
        self.assertEqual(vs.run("serve", "--store", store, "--trust-proxy", "proxy.example", check=False).returncode, 2)


if __name__ == "__main__":
    sys.exit(vs.run_tests(__doc__, sys.modules[__name__]))
