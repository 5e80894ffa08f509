"""velquist serve's connections, over loopback: a second server on an
address in use is refused; 200 slow connections from one address, and silent
ones from another, leave 16 well-behaved clients on other addresses answered
within a second; every route answers a client that half-closed after its
request; bodies over the limit, however framed, get 413 and encoded ones
415, while the server's memory stays small; a form's content type changes
nothing; over TLS, with a certificate the test makes, the same protections.

Usage: serve_connection_test.py WORK_DIR [unittest options]. Needs
$VELQUIST_PROGRAM; the TLS case needs the openssl program and is skipped
without it.
"""

import gzip
import http.client
import json
import os
import select
import shutil
import socket
import ssl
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


def read_answers(s, timeout=30):
    """Every byte the server sends on s until it closes it (or timeout passes)."""
    s.settimeout(timeout)
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            chunk = s.recv(65536)
        except (OSError, ssl.SSLError):   # reset, timed out, or TLS ended without close_notify
            break
        if not chunk:
            break
        data += chunk
    return data


def split_answers(data):
    """[(status, headers, body)] of the answers in data, in order."""
    answers = []
    while data:
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {k.lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        length = int(headers.get("content-length", "0"))
        answers.append((status, headers, rest[:length]))
        data = rest[length:]
    return answers


def exchange(port, raw, half_close=False, source="127.0.0.1", timeout=30):
    """The answers to raw, sent on a connection of its own (then half-closed if asked), read until it closes."""
    raw = raw.replace(b"127.0.0.1:{port}", b"127.0.0.1:%d" % port)
    with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as s:
        s.sendall(raw)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return split_answers(read_answers(s, timeout))


def request_bytes(method, target, body=b"", headers=()):
    # The server's own name: exchange puts in the port.
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1:{port}"] + list(headers)
    if body or method in ("POST", "PUT"):
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def send_until_answered(s, pieces):
    """Sends the pieces until the server answers (or all are sent): (bytes sent, the answer's bytes)."""
    sent = 0
    try:
        for piece in pieces:
            readable, _, _ = select.select([s], [], [], 0)
            if readable:
                break
            s.sendall(piece)
            sent += len(piece)
    except (BrokenPipeError, ConnectionResetError):
        pass
    return sent, read_answers(s)


def start(store, listen, *args):
    """velquist serve --listen LISTEN ARGS: (the process, its first line of stdout)."""
    process = subprocess.Popen([vs.PROGRAM, "serve", "--store", store, "--listen", listen, *args],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return process, process.stdout.readline().decode()


def tls_exchange(port, context, raw, close_notify):
    """The answers to raw over TLS, the client's side then closed by close_notify, or by a TCP half-close
    without one; read until the server closes."""
    raw = raw.replace(b"127.0.0.1:{port}", b"127.0.0.1:%d" % port)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")

        def pump_out():
            data = outgoing.read()
            if data:
                s.sendall(data)

        def pump_in():
            data = s.recv(65536)
            if not data:
                incoming.write_eof()
            else:
                incoming.write(data)
            return bool(data)

        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                pump_out()
                if not pump_in():
                    raise
        pump_out()
        tls.write(raw)
        pump_out()
        if close_notify:
            try:
                tls.unwrap()
            except ssl.SSLWantReadError:
                pass
            pump_out()
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            try:
                chunk = tls.read(65536)
                if not chunk:
                    break
                data += chunk
            except ssl.SSLWantReadError:
                if not pump_in():
                    break
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                break
        return split_answers(data)


class ConnectionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.records = vs.synth(path("fingers.rec"), 20, 2, 11)
        cls.store = vs.make_store(path("base.db"), 100, path("fingers.rec"))
        cls.fresh = vs.synth(path("fresh.rec"), 20, 1, 12)

    def fresh_store(self, name):
        shutil.copyfile(self.store, path(name))
        return path(name)

    def search(self, server, body, headers=None):
        status, answer = server.json("POST", "/v1/search", body, headers)
        self.assertEqual(status, 200, answer)
        return answer["matches"]

    def assertRefused(self, answer, status, reason):
        self.assertEqual(answer[0], status, answer)
        self.assertEqual(json.loads(answer[2])["reason"], reason, answer)
        self.assertEqual(answer[1].get("connection"), "close", answer)
        # As every answer of the server is written: compact, "error" then "reason".
        self.assertEqual(answer[2], json.dumps(json.loads(answer[2]), separators=(",", ":"), ensure_ascii=False).encode())
        self.assertEqual(list(json.loads(answer[2]))[:2], ["error", "reason"], answer)

    def test_an_address_in_use_is_refused(self):
        # The first server holds 127.0.0.1:P; a second one on it, or on every
        # address at P, stops at once and the first keeps its store.
        first, line = start(self.store, "127.0.0.1:0")
        try:
            port = int(line.rsplit(":", 1)[1].strip().rstrip("/"))
            for listen in ("127.0.0.1:%d" % port, "0.0.0.0:%d" % port):
                with self.subTest(listen):
                    second, out = start(self.store, listen)
                    _, err = second.communicate(timeout=60)
                    self.assertEqual(second.returncode, 1, out + err.decode())
                    self.assertEqual(err.decode(), "velquist serve: %s: the address is in use (another server?)\n"
                                     % listen)
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
                self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200"))
        finally:
            first.terminate()
            self.assertEqual(first.wait(timeout=30), 0)
            first.stdout.close()
            first.stderr.close()
        # And the other way round: a server on every address holds P for one on loopback.
        first, line = start(self.store, "0.0.0.0:0")
        try:
            port = int(line.rsplit(":", 1)[1].strip().rstrip("/"))
            second, out = start(self.store, "127.0.0.1:%d" % port)
            _, err = second.communicate(timeout=60)
            self.assertEqual(second.returncode, 1, out + err.decode())
            self.assertIn("the address is in use (another server?)", err.decode())
        finally:
            first.terminate()
            first.wait(timeout=30)
            first.stdout.close()
            first.stderr.close()

    def test_connections_closed_in_turn_are_never_counted_twice(self):
        # Four clients of one address, each closing a connection before it
        # opens the next, under a limit of four: however far behind the
        # server falls in seeing the closes, none is refused.
        store = self.fresh_store("turns.db")
        with vs.Server(store, "--connections-per-address", "4", work=WORK) as server:
            statuses = []

            def client(_, barrier):
                barrier.wait()
                got = [server.request("GET", "/healthz")[0] for _ in range(150)]
                statuses.extend(got)

            vs.run_clients(4, client)
            self.assertEqual(sorted(set(statuses)), [200], statuses.count(503))
            self.assertEqual(server.stop(), 0)

    def test_slow_clients_leave_the_others_answered(self):
        # From 127.0.0.2, 200 connections that send a header line every half
        # second (as many as the server lets in held to their head's deadline,
        # then opened again); from 127.0.0.100, ten that send nothing; beside
        # them 16 clients on 127.0.0.3.. search and check health on
        # connections they keep.
        store = self.fresh_store("slow.db")
        probe = self.records[0]
        stop = threading.Event()
        with vs.Server(store, "--header-timeout", "3", work=WORK) as server:
            statuses = {}

            def attack():
                conns = [None] * 200
                last_line = 0.0
                while not stop.is_set():
                    tick = time.monotonic() - last_line >= 0.5
                    for k, s in enumerate(conns):
                        if s is None and tick:
                            try:
                                s = socket.create_connection((server.host, server.port), timeout=5,
                                                             source_address=("127.0.0.2", 0))
                                s.sendall(b"POST /v1/search HTTP/1.1\r\n")
                                conns[k] = s
                            except OSError:
                                pass
                    readable, _, _ = select.select([s for s in conns if s], [], [], 0.2)
                    for s in readable:
                        try:
                            data = s.recv(4096)
                        except OSError:
                            data = b""
                        status = data[9:12].decode() if data.startswith(b"HTTP/1.1 ") else "closed"
                        statuses[status] = statuses.get(status, 0) + 1
                        s.close()
                        conns[conns.index(s)] = None
                    if tick:
                        last_line = time.monotonic()
                        for k, s in enumerate(conns):
                            try:
                                if s:
                                    s.sendall(b"X-Slow: %d\r\n" % k)
                            except OSError:
                                s.close()
                                conns[k] = None
                for s in conns:
                    if s:
                        s.close()

            silent_closed = []

            def silent():
                opened = time.monotonic()
                conns = [socket.create_connection((server.host, server.port), timeout=5,
                                                  source_address=("127.0.0.100", 0)) for _ in range(10)]
                while conns and time.monotonic() - opened < 12:
                    readable, _, _ = select.select(conns, [], [], 0.2)
                    for s in readable:
                        silent_closed.append((time.monotonic() - opened, s.recv(4096)))
                        s.close()
                        conns.remove(s)
                for s in conns:
                    s.close()

            attacker = threading.Thread(target=attack)
            quiet = threading.Thread(target=silent)
            attacker.start()
            quiet.start()
            time.sleep(1.5)
            latencies, lock = [], threading.Lock()

            def client(k, barrier):
                c = http.client.HTTPConnection(server.host, server.port, timeout=30,
                                               source_address=("127.0.0.%d" % (3 + k), 0))
                barrier.wait()
                end = time.monotonic() + 6
                i = 0
                while time.monotonic() < end:
                    t0 = time.monotonic()
                    if i % 2:
                        c.request("POST", "/v1/search", body=probe)
                    else:
                        c.request("GET", "/healthz")
                    r = c.getresponse()
                    r.read()
                    with lock:
                        latencies.append(time.monotonic() - t0)
                    self.assertEqual(r.status, 200)
                    i += 1
                c.close()

            try:
                vs.run_clients(16, client)
            finally:
                stop.set()
                attacker.join()
                quiet.join()
            p99 = vs.percentile(latencies, 99)
            print("slow clients beside 16 others: %d requests, p50 %.4f s, p99 %.4f s, max %.4f s; the slow "
                  "ones' answers %s" % (len(latencies), vs.percentile(latencies, 50), p99, max(latencies),
                                        sorted(statuses.items())), file=sys.stderr)
            self.assertGreater(len(latencies), 16 * 10)
            self.assertLess(p99, 1.0)
            # The address's 32 held to their deadline, the others refused at once.
            self.assertGreaterEqual(statuses.get("408", 0), 32, statuses)
            self.assertGreaterEqual(statuses.get("503", 0), 168, statuses)
            # The silent ones closed once idle (5 s), without a byte.
            self.assertEqual(len(silent_closed), 10, silent_closed)
            for after, data in silent_closed:
                self.assertEqual(data, b"")
                self.assertTrue(4.5 <= after <= 8, silent_closed)
            status, _, metrics = server.request("GET", "/metrics")
            self.assertIn(b'velquist_http_requests_total{route="other",method="other",status="503"}', metrics)
            self.assertIn(b'velquist_http_requests_total{route="other",method="other",status="408"}', metrics)
            self.assertEqual(server.stop(), 0)
        self.assertIn("refusing connections from 127.0.0.2: 32 open from it", server.stderr())

    def test_a_half_closed_client_is_answered(self):
        store = self.fresh_store("half.db")
        probe, fresh = self.records[0], self.fresh[0]
        with vs.Server(store, work=WORK) as server:
            cases = [
                ("page", "GET", "/", b"", 200),
                ("health", "GET", "/healthz", b"", 200),
                ("metrics", "GET", "/metrics", b"", 200),
                ("info", "GET", "/v1/info", b"", 200),
                ("search", "POST", "/v1/search", probe, 200),
                ("records", "GET", "/v1/records", b"", 200),
                ("record", "GET", "/v1/records/1", b"", 200),
                ("explain", "POST", "/v1/explain?id=1", probe, 200),
                ("enrolment", "POST", "/v1/records?name=half-closed", fresh, 201),
                ("unknown route", "GET", "/nowhere", b"", 404),
                ("bad parameter", "POST", "/v1/search?level=9", probe, 400),
            ]
            answers = {}
            for name, method, target, body, want in cases:
                with self.subTest(name):
                    got = exchange(server.port, request_bytes(method, target, body), half_close=True)
                    self.assertEqual([a[0] for a in got], [want], got)
                    answers[name] = got[0]
            enrolled = json.loads(answers["enrolment"][2])["id"]
            self.assertEqual(self.search(server, fresh)[0]["id"], enrolled)
            got = exchange(server.port, request_bytes("DELETE", "/v1/records/%d" % enrolled), half_close=True)
            self.assertEqual([a[0] for a in got], [200])
            # Two requests sent at once, then the half-close: both answered, in order.
            got = exchange(server.port, request_bytes("GET", "/healthz") + request_bytes("POST", "/v1/search", probe),
                           half_close=True)
            self.assertEqual([a[0] for a in got], [200, 200])
            self.assertEqual(json.loads(got[1][2])["matches"], self.search(server, probe))
            # A body the half-close cut short: 400, with its reason.
            got = exchange(server.port, request_bytes("POST", "/v1/search", probe)[:-100], half_close=True)
            self.assertEqual(len(got), 1)
            self.assertRefused(got[0], 400, "malformed_body")
            self.assertEqual(server.stop(), 0)

    def test_bodies_over_the_limit_however_framed(self):
        store = self.fresh_store("bodies.db")
        probe = self.records[0]
        mib = 1 << 20
        with vs.Server(store, "--header-timeout", "2", work=WORK) as server:
            want = self.search(server, probe)
            before = resident_bytes(server.process.pid)
            # 300 chunks of 1 MiB: refused once the first MiB is passed, the rest never read.
            with socket.create_connection((server.host, server.port), timeout=30) as s:
                s.sendall(b"POST /v1/search HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nTransfer-Encoding: chunked\r\n\r\n")
                chunk = b"100000\r\n" + bytes(mib) + b"\r\n"
                sent, data = send_until_answered(s, (chunk for _ in range(300)))
            got = split_answers(data)
            self.assertEqual(len(got), 1, got)
            self.assertRefused(got[0], 413, "body_too_large")
            self.assertEqual(json.loads(got[0][2])["error"], "the body is larger than 1 MiB")
            self.assertLess(sent, 64 * mib)
            # Encoded bodies, whatever their size once decoded.
            bomb = gzip.compress(bytes(100 * mib))
            for name, headers in [("gzip", ["Content-Encoding: gzip"]), ("brotli", ["Content-Encoding: br"]),
                                  ("gzip chunks", ["Transfer-Encoding: gzip, chunked"])]:
                with self.subTest(name):
                    body = bomb if "Content-Encoding: gzip" in headers else bytes(100)
                    raw = request_bytes("POST", "/v1/search", body, headers)
                    if "chunked" in headers[0]:
                        raw = raw.replace(b"Content-Length: %d\r\n" % len(body), b"")
                    got = exchange(server.port, raw)
                    self.assertRefused(got[0], 415, "encoding_refused")
                    self.assertEqual(got[0][1].get("accept-encoding"), "identity")
            # A Content-Length over the limit is refused before a byte of the
            # body is read: no 100 Continue first.
            got = exchange(server.port, b"POST /v1/search HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nExpect: 100-continue\r\n"
                                        b"Content-Length: %d\r\n\r\n" % (mib + 1))
            self.assertEqual(len(got), 1, got)
            self.assertRefused(got[0], 413, "body_too_large")
            # A form's content type changes nothing: the limit and the words are the same.
            form = {"Content-Type": "application/x-www-form-urlencoded"}
            self.assertEqual(self.search(server, probe, form), want)
            status, answer = server.json("POST", "/v1/search", bytes(range(256)) * 400, form)
            self.assertEqual(status, 400, answer)
            self.assertNotIn("larger", answer["error"])
            status, answer = server.json("POST", "/v1/search", bytes(mib + 1), form)
            self.assertEqual((status, answer["error"]), (413, "the body is larger than 1 MiB"))
            # A record in chunks is the record.
            pieces = [probe[:100], probe[100:101], probe[101:]]
            chunked = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
            got = exchange(server.port, b"POST /v1/search HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nTransfer-Encoding: chunked\r\n"
                                        b"Connection: close\r\n\r\n" + chunked)
            self.assertEqual(got[0][0], 200, got)
            self.assertEqual(json.loads(got[0][2])["matches"], want)
            # A body that stops coming: 408 once its deadline (2 s, and 1 s for each 64 KiB) passes.
            t0 = time.monotonic()
            with socket.create_connection((server.host, server.port), timeout=30) as s:
                s.sendall(request_bytes("POST", "/v1/search", probe)[:-400])
                got = split_answers(read_answers(s))
            self.assertRefused(got[0], 408, "body_timeout")
            self.assertTrue(1.9 <= time.monotonic() - t0 <= 6, time.monotonic() - t0)
            self.assertEqual(self.search(server, probe), want)
            grown = resident_bytes(server.process.pid) - before
            self.assertLess(grown, 64 * mib, "the server grew by %d bytes" % grown)
            self.assertEqual(server.stop(), 0)
        # --max-body: its limit and its words.
        with vs.Server(store, "--max-body", "2000", work=WORK) as server:
            self.assertEqual(self.search(server, probe), want)
            status, answer = server.json("POST", "/v1/search", bytes(2001))
            self.assertEqual((status, answer["error"]), (413, "the body is larger than 2000 bytes"))
            chunked = (b"5dc\r\n" + bytes(1500) + b"\r\n") * 2 + b"0\r\n\r\n"
            got = exchange(server.port, b"POST /v1/search HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nTransfer-Encoding: chunked\r\n\r\n"
                           + chunked)
            self.assertRefused(got[0], 413, "body_too_large")
            self.assertEqual(server.stop(), 0)

    def test_tls_has_the_same_protections(self):
        openssl = shutil.which("openssl")
        if not openssl:
            self.skipTest("the openssl program is absent: no certificate to serve TLS with")
        cert, key = path("cert.pem"), path("key.pem")
        subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        context = ssl.create_default_context(cafile=cert)
        store = self.fresh_store("tls.db")
        probe = self.records[0]
        process, line = start(store, "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key, "--header-timeout", "2")
        try:
            self.assertTrue(line.startswith("velquist serve: listening on https://127.0.0.1:"), line)
            port = int(line.rsplit(":", 1)[1].strip().rstrip("/"))
            # Requests on one connection, kept.
            c = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=30)
            c.request("GET", "/healthz")
            r = c.getresponse()
            self.assertEqual((r.status, r.read()), (200, b"ok\n"))
            c.request("POST", "/v1/search", body=probe)
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            self.assertEqual(json.loads(r.read())["matches"][0]["id"], 1)
            c.close()
            # Answered after the client's close_notify, or its TCP half-close without one.
            for close_notify in (True, False):
                with self.subTest(close_notify=close_notify):
                    got = tls_exchange(port, context, request_bytes("POST", "/v1/search", probe), close_notify)
                    self.assertEqual([a[0] for a in got], [200])
                    self.assertEqual(json.loads(got[0][2])["matches"][0]["id"], 1)
            # A body over the limit, in chunks. (The socket turns readable
            # with the session tickets that follow the handshake: the chunks
            # are sent whatever it is.)
            with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
                with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                    s.sendall(b"POST /v1/search HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nTransfer-Encoding: chunked\r\n\r\n")
                    try:
                        for _ in range(3):
                            s.sendall(b"100000\r\n" + bytes(1 << 20) + b"\r\n")
                    except OSError:
                        pass
                    data = read_answers(s)
            got = split_answers(data)
            self.assertRefused(got[0], 413, "body_too_large")
            # A head that does not come whole in time.
            t0 = time.monotonic()
            with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
                with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                    s.sendall(b"GET /healthz HTTP/1.1\r\n")
                    data = read_answers(s)
            self.assertRefused(split_answers(data)[0], 408, "head_timeout")
            self.assertTrue(1.9 <= time.monotonic() - t0 <= 6)
            # Plain HTTP on the TLS port gets no answer, and no hang.
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(request_bytes("GET", "/healthz"))
                self.assertFalse(read_answers(s).startswith(b"HTTP/"))
        finally:
            process.terminate()
            self.assertEqual(process.wait(timeout=30), 0)
            process.stdout.close()
            process.stderr.close()
        # A key that is not one, and a certificate without its key.
        bad, out = start(store, "127.0.0.1:0", "--tls-cert", cert, "--tls-key", cert)
        _, err = bad.communicate(timeout=60)
        self.assertEqual(bad.returncode, 1, out + err.decode())
        self.assertIn("cannot read the private key", err.decode())
        bad, out = start(store, "127.0.0.1:0", "--tls-cert", cert)
        _, err = bad.communicate(timeout=60)
        self.assertEqual(bad.returncode, 2, out + err.decode())


if __name__ == "__main__":
    sys.exit(vs.run_tests(__doc__, sys.modules[__name__]))
