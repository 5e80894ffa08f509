#!/usr/bin/env python3
"""Random requests against velquist serve, well-formed and hostile, from
several threads at once, each written byte by byte on a socket of its own:
every route with good and bad parameters, records, ISO and text bodies,
mutated and random bodies, names of any bytes; bad methods, targets, escapes,
versions, headers (huge, many, without a colon, bad Content-Length, chunked
framing), tokens and Host/Origin headers; random bytes; requests broken off.

Every answer is checked: no 5xx (a 503 only with a reason given by
--expect-503), JSON error bodies with their "error" and "reason", the
statuses a well-formed request may get (a search 200, an enrolment 201, 409
or 200 repeated, ...), an answer within --timeout seconds, and the server
alive throughout (its /healthz). Once the time is up the server is stopped
(SIGTERM, exit 0), its stderr searched for a sanitizer's report, and the
store checked: velquist store check sound, and every record answered 201 and
not removed since is there.

usage: scripts/serve_fuzz.py [--program build/cli/velquist] [--seconds 15]
                             [--threads 8] [--seed S] [--work DIR]
                             [--timeout 60] [--expect-503 REASON]...
                             [--server HOST:PORT --store S [--token-file F]]

By default it starts the server itself (the program given: a sanitizer
build's too, whose report on stderr is a finding) on a store of synthetic
records. With --server it sends to a server already running on the store S
(one that takes writes: loopback, or a token given by --token-file), leaves
it running and checks S after.
exit: 0 no finding; 1 findings (listed); 2 usage
"""

import argparse
import contextlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import serve_support as vs   # noqa: E402

TOKEN = "fuzz-token-%032x" % random.SystemRandom().getrandbits(128)
SANITIZER_SIGNS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
                   "ERROR: ThreadSanitizer", "SUMMARY: UndefinedBehaviorSanitizer")


class Findings:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []
        self.requests = 0
        self.statuses = {}
        self.unanswered = 0

    def add(self, what):
        with self.lock:
            if len(self.items) < 200:
                self.items.append(what)

    def count(self, kind, status):
        with self.lock:
            self.requests += 1
            self.statuses[(kind, status)] = self.statuses.get((kind, status), 0) + 1


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body


def read_reply(sock, deadline, data=b"", head_only=False):
    """The answer on sock (status, headers, body), None when the server closed
    it without one; raises TimeoutError past the deadline. data: bytes of it
    read already; head_only: the answer to a HEAD, without a body."""
    while b"\r\n\r\n" not in data:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return None
        except socket.timeout:
            raise TimeoutError("no answer's head within the time")
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    parts = lines[0].split(b" ", 2)
    if len(parts) < 2 or not parts[0].startswith(b"HTTP/1.") or not parts[1].isdigit():
        raise ValueError("not an HTTP answer: %r" % lines[0][:100])
    status = int(parts[1])
    if status == 100:   # an interim answer to Expect: 100-continue: the real one follows
        return Reply(100, {}, rest)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode(errors="replace")] = value.strip().decode(errors="replace")
    length = 0 if head_only else int(headers.get("content-length", "0") or 0)
    while len(rest) < length:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            raise TimeoutError("the answer's body did not arrive within the time")
        except ConnectionResetError:
            break
        if not chunk:
            break
        rest += chunk
    return Reply(status, headers, rest[:length])


class Fuzzer:
    def __init__(self, server, gallery, fresh, findings, args):
        self.server, self.gallery, self.fresh, self.findings, self.args = server, gallery, fresh, findings, args
        self.host_header = "%s:%d" % (server.host, server.port)
        self.enrolled = {}   # id -> name, answered 201 (or 200 repeated)
        self.removed = set()
        self.ids_lock = threading.Lock()

    # ---- the parts of a request ----

    def name(self, rng):
        kind = rng.random()
        if kind < 0.5:
            return "fuzz-%d-%d" % (rng.randrange(1000), rng.randrange(1 << 30))
        if kind < 0.8:
            return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
        return rng.choice(["", "a" * 5000, "\x00", "../../etc/passwd", "<script>x</script>", "%", "+ +", "\u2603" * 9])

    def record(self, rng):
        r = rng.random()
        if r < 0.45:
            return rng.choice(self.gallery)
        if r < 0.6:
            return rng.choice(self.fresh)
        if r < 0.75:   # a record with some bytes changed: often malformed
            b = bytearray(rng.choice(self.gallery))
            for _ in range(rng.randrange(1, 20)):
                b[rng.randrange(len(b))] = rng.randrange(256)
            return bytes(b)
        if r < 0.8:
            return rng.choice(self.gallery)[:rng.randrange(512)]
        if r < 0.85:
            return b"FMR\x00 20\x00" + bytes(rng.randrange(256) for _ in range(rng.randrange(0, 300)))
        if r < 0.9:
            return ("\n".join("%d %d %d %d" % (rng.randrange(-5, 600), rng.randrange(-5, 600), rng.randrange(-9, 400),
                                                rng.randrange(0, 4)) for _ in range(rng.randrange(0, 60)))).encode()
        if r < 0.95:
            return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 3000)))
        return rng.choice([b"", b"{}", b'{"record": "x"}', b"null", rng.choice(self.gallery) * rng.randrange(2, 4)])

    def auth(self, rng):
        r = rng.random()
        if r < 0.85:
            return "Bearer " + TOKEN
        return rng.choice(["", "Bearer", "Bearer ", "bearer " + TOKEN, "Bearer " + TOKEN[:-1], "Bearer " + TOKEN + "x",
                           "Basic " + TOKEN, "Bearer " + "A" * 10000, "Bearer \x00" + TOKEN, "Bearer  " + TOKEN])

    def quoted(self, value):
        return urllib.parse.quote(value, safe="")

    # ---- requests ----

    def well_formed(self, rng):
        """(kind, method, target, body, allowed statuses)."""
        r = rng.random()
        level = rng.randrange(8)
        if r < 0.3:
            body = rng.choice(self.gallery)
            return "search", "POST", "/v1/search?level=%d" % level, body, {200}
        if r < 0.45:
            body = rng.choice(self.fresh) if rng.random() < 0.7 else rng.choice(self.gallery)
            target = "/v1/records?name=%s%s" % (self.quoted("fz-%d" % rng.randrange(5000)),
                                                 "&unless_duplicate=true" if rng.random() < 0.5 else "")
            return "enrol", "POST", target, body, {200, 201, 409}
        if r < 0.55:
            return "list", "GET", "/v1/records?after=%d&limit=%d" % (rng.randrange(0, 1200), rng.randrange(1, 1001)), \
                None, {200}
        if r < 0.65:
            return "get", "GET", "/v1/records/%d" % rng.randrange(1, 1500), None, {200, 404}
        if r < 0.7:
            return "get by name", "GET", "/v1/records?name=" + self.quoted("fz-%d" % rng.randrange(5000)), None, \
                {200, 404}
        if r < 0.75:
            return "remove", "DELETE", "/v1/records/%d" % rng.randrange(400, 1500), None, {200, 404}
        if r < 0.82:
            body = rng.choice(self.gallery)
            return "explain", "POST", "/v1/explain?id=%d&level=%d" % (rng.randrange(1, 500), level), body, {200, 404}
        return rng.choice([("info", "GET", "/v1/info", None, {200}), ("metrics", "GET", "/metrics", None, {200}),
                           ("health", "GET", "/healthz", None, {200}), ("page", "GET", "/", None, {200}),
                           ("page", "HEAD", "/", None, {200})])

    def hostile(self, rng):
        """(kind, method, target, body, headers or None): a request with something wrong in it."""
        method = rng.choice(["GET", "POST", "DELETE", "PUT", "PATCH", "OPTIONS", "HEAD", "TRACE", "CONNECT", "get",
                             "FROB", "G\x00T", "POST" * 100, ""])
        target = rng.choice(["/v1/search", "/v1/records", "/v1/records/1", "/v1/explain", "/v1/info", "/metrics",
                             "/healthz", "/", "/v1/records/" + "9" * 30, "/v1/records/-1", "/v1/reco%rds", "/%",
                             "/%00", "/v1/records?name=%zz", "/v1/records?name=a&name=b", "/v1/search?level=99",
                             "/v1/search?level=-1", "/v1/search?format=png", "/v1/records?limit=0", "*",
                             "http://evil.example/v1/info", "/../../etc/passwd", "/v1/records?" + "a=b&" * 500,
                             "/" + "x" * rng.choice([100, 5000, 70000]), "/v1/records?name=" + "%41" * 3000,
                             "/v1/explain?id=" + "1" * 40, "/v1/records?after=99999999999999999999"])
        if rng.random() < 0.3:
            target = "/v1/records?name=" + self.quoted(self.name(rng)) + rng.choice(["", "&unless_duplicate=maybe",
                                                                                      "&unless_duplicate=1", "&x=1"])
        body = self.record(rng) if rng.random() < 0.7 else None
        return "hostile", method, target, body

    def headers_of(self, rng, hostile):
        headers = [("Host", self.host_header), ("Authorization", self.auth(rng) if hostile else "Bearer " + TOKEN)]
        if not hostile:
            return headers
        r = rng.random()
        if r < 0.1:
            headers[0] = ("Host", rng.choice(["evil.example", "evil.example:%d" % self.server.port, "", "[::1",
                                               "127.0.0.1:%d" % (self.server.port + 1), "localhost:%d" % self.server.port,
                                               "a" * 9000]))
        elif r < 0.2:
            headers.append(("Origin", rng.choice(["http://evil.example", "null", "http://" + self.host_header,
                                                  "http://localhost:1"])))
        elif r < 0.25:
            headers.append(("Sec-Fetch-Site", rng.choice(["cross-site", "same-origin", "none", "same-site"])))
        elif r < 0.3:
            headers.append(("X-Huge", "h" * rng.choice([8000, 20000, 200000])))
        elif r < 0.35:
            headers += [("X-Many-%d" % k, "v") for k in range(rng.choice([50, 200, 2000]))]
        elif r < 0.4:
            headers.append(("Content-Type", rng.choice(["text/plain", "application/x-www-form-urlencoded",
                                                        "multipart/form-data; boundary=x", "application/json"])))
        elif r < 0.45:
            headers.append(("Accept", rng.choice(["application/octet-stream", "image/svg+xml", "*/*", "x" * 3000])))
        elif r < 0.5:
            headers.append(("Expect", rng.choice(["100-continue", "200-ok"])))
        elif r < 0.55:
            headers.append(("Content-Encoding", rng.choice(["gzip", "br", "deflate", "x"])))
        elif r < 0.6:
            headers.append(("X-Forwarded-For", rng.choice(["1.2.3.4", "garbage", "1.2.3.4, 5.6.7.8", "::1" * 100])))
        return headers

    def frame(self, rng, method, target, headers, body, hostile):
        """The request's bytes, and whether the server may wait for more of
        them (a body longer than sent, a chunk never ended): such a request is
        followed by the end of the client's side (a half-close) at once."""
        version = "HTTP/1.1"
        if hostile and rng.random() < 0.05:
            version = rng.choice(["HTTP/1.0", "HTTP/2.0", "HTTP/9", "HTTP/1.1x", ""])
        head = ("%s %s %s\r\n" % (method, target, version)).encode("latin-1", errors="replace")
        framing = "length"
        if hostile:
            framing = rng.choice(["length"] * 6 + ["chunked", "bad chunked", "wrong length", "no length", "two lengths",
                                                   "negative length", "no colon"])
        lines = list(headers)
        payload = body if body is not None else b""
        if framing == "length" and (body is not None or method in ("POST", "PUT")):
            lines.append(("Content-Length", str(len(payload))))
        elif framing == "chunked":
            lines.append(("Transfer-Encoding", "chunked"))
            out, rest = b"", payload
            while rest:
                n = rng.randrange(1, 700)
                out += b"%x\r\n" % len(rest[:n]) + rest[:n] + b"\r\n"
                rest = rest[n:]
            payload = out + b"0\r\n\r\n"
        elif framing == "bad chunked":
            lines.append(("Transfer-Encoding", rng.choice(["chunked", "gzip, chunked", "identity"])))
            payload = rng.choice([b"zz\r\nxx\r\n0\r\n\r\n", b"ffffffffffffffff\r\nx\r\n", b"5\r\nab\r\n0\r\n\r\n",
                                  b"-1\r\n\r\n", b"0\r\n"])
        elif framing == "wrong length":
            lines.append(("Content-Length", str(max(0, len(payload) + rng.choice([-100, -1, 1, 5000])))))
        elif framing == "two lengths":
            lines += [("Content-Length", str(len(payload))), ("Content-Length", str(len(payload) + 1))]
        elif framing == "negative length":
            lines.append(("Content-Length", rng.choice(["-1", "18446744073709551617", "1e3", " 12", "0x10"])))
        text = b"".join(("%s: %s\r\n" % (n, v)).encode("latin-1", errors="replace") for n, v in lines)
        if framing == "no colon":
            text += b"Header without a colon\r\n"
        incomplete = framing in ("bad chunked", "wrong length", "negative length", "two lengths", "no length")
        return head + text + b"\r\n" + payload, incomplete

    def send(self, rng, data, keep_source=None, head_only=False, incomplete=False):
        """The answer to data on a new connection from a loopback address of
        this thread's (the per-address limits are not what is tested here)."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if keep_source:
                sock.bind((keep_source, 0))
            sock.settimeout(self.args.timeout)
            sock.connect((self.server.host, self.server.port))
            deadline = time.monotonic() + self.args.timeout
            try:
                sock.sendall(data)
                if incomplete:
                    sock.shutdown(socket.SHUT_WR)
            except (BrokenPipeError, ConnectionResetError):
                pass   # refused before all was read: the answer may still be there
            reply = read_reply(sock, deadline, b"", head_only)
            if reply is not None and reply.status == 100:
                reply = read_reply(sock, deadline, reply.body, head_only) or reply
            return reply
        finally:
            sock.close()

    # ---- checks ----

    def check(self, kind, what, reply, allowed=None):
        status = reply.status if reply else None
        self.findings.count(kind, status)
        if reply is None:
            if allowed is not None:
                self.findings.add("%s: no answer (the connection closed): %s" % (kind, what))
            else:
                with self.findings.lock:
                    self.findings.unanswered += 1
            return
        body = reply.body
        error = None
        if reply.headers.get("content-type", "").startswith("application/json") and body:
            try:
                parsed = json.loads(body)
            except ValueError:
                self.findings.add("%s: %d with a body that is not JSON: %r (%s)" % (kind, status, body[:200], what))
                return
            if status >= 400:
                error = parsed
                if not isinstance(parsed, dict) or not parsed.get("error") or not parsed.get("reason"):
                    self.findings.add("%s: %d without error and reason: %r (%s)" % (kind, status, body[:200], what))
        if status >= 500:
            reason = error.get("reason") if isinstance(error, dict) else None
            if not (status == 503 and reason in self.args.expect_503):
                self.findings.add("%s: %d %r (%s)" % (kind, status, body[:300], what))
        elif allowed is not None and status not in allowed:
            self.findings.add("%s: %d, not one of %s: %r (%s)" % (kind, status, sorted(allowed), body[:300], what))

    def note_ids(self, kind, reply):
        if reply is None or kind not in ("enrol", "remove"):
            return
        try:
            parsed = json.loads(reply.body)
        except ValueError:
            return
        if not isinstance(parsed, dict) or "id" not in parsed:
            return
        with self.ids_lock:
            if kind == "enrol" and reply.status in (200, 201):
                self.enrolled[parsed["id"]] = parsed.get("name")
            if kind == "remove" and reply.status == 200:
                self.removed.add(parsed["id"])

    # ---- a thread ----

    def run(self, k, until):
        rng = random.Random("%s-%d" % (self.args.seed, k))
        source = "127.0.%d.%d" % (1 + k // 200, 10 + k % 200)
        while time.monotonic() < until and len(self.findings.items) < 50:
            r = rng.random()
            label = "?"
            try:
                if r < 0.5:
                    kind, method, target, body, allowed = self.well_formed(rng)
                    label = "%s %s" % (method, target[:80])
                    headers = self.headers_of(rng, False)
                    data, _ = self.frame(rng, method, target, headers, body, False)
                    reply = self.send(rng, data, source, method == "HEAD")
                    self.check(kind, "%s %s" % (method, target[:80]), reply, allowed)
                    self.note_ids(kind, reply)
                elif r < 0.9:
                    kind, method, target, body = self.hostile(rng)
                    label = "%s %s" % (method[:20], target[:80])
                    data, incomplete = self.frame(rng, method, target, self.headers_of(rng, True), body, True)
                    reply = self.send(rng, data, source, method == "HEAD", incomplete)
                    self.check(kind, "%s %s" % (method[:20], target[:80]), reply)
                    if reply is not None and reply.status in (200, 201) and method == "POST" and \
                            target.startswith("/v1/records?"):
                        self.note_ids("enrol", reply)
                    if reply is not None and reply.status == 200 and method == "DELETE":
                        self.note_ids("remove", reply)
                elif r < 0.95:
                    data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 4000)))
                    label = "random bytes"
                    if rng.random() < 0.5:
                        data += b"\r\n\r\n"
                    self.check("random bytes", "%d bytes" % len(data), self.send(rng, data, source, False, True))
                else:
                    # Broken off: part of a request, then the connection closed.
                    kind, method, target, body, _ = self.well_formed(rng)
                    label = "broken off %s %s" % (method, target[:80])
                    data, _ = self.frame(rng, method, target, self.headers_of(rng, False), body, False)
                    sock = socket.create_connection((self.server.host, self.server.port), timeout=self.args.timeout)
                    try:
                        sock.sendall(data[:rng.randrange(1, len(data))])
                    finally:
                        sock.close()
                    self.findings.count("broken off", None)
            except TimeoutError as e:
                self.findings.add("a hang: %s: %s" % (label, e))
            except (OSError, ValueError) as e:
                self.findings.add("%s: %r" % (label, e))


class Running:
    """A server started by someone else: its address alone."""

    def __init__(self, address):
        self.host, port = address.rsplit(":", 1)
        self.host = self.host.strip("[]")
        self.port = int(port)
        self.process = None

    request = vs.Server.request


def main():
    global TOKEN
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", default=os.environ.get("VELQUIST_PROGRAM", "build/cli/velquist"))
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seed", default=str(int(time.time())))
    parser.add_argument("--work", default=None)
    parser.add_argument("--timeout", type=float, default=60, help="seconds an answer may take")
    parser.add_argument("--expect-503", action="append", default=[], metavar="REASON",
                        help="a 503 with this reason is no finding (repeatable)")
    parser.add_argument("--server", default=None, metavar="HOST:PORT", help="a server running on --store")
    parser.add_argument("--store", default=None, help="the store of --server")
    parser.add_argument("--token-file", default=None, help="the token of --server")
    args = parser.parse_args()
    if bool(args.server) != bool(args.store) or (args.token_file and not args.server):
        print("serve_fuzz: --server HOST:PORT goes with --store S (and --token-file F when it asks for a token)",
              file=sys.stderr)
        return 2
    vs.PROGRAM = os.path.abspath(args.program)
    if not os.path.exists(vs.PROGRAM):
        print("serve_fuzz: %s: no such program (give --program)" % vs.PROGRAM, file=sys.stderr)
        return 2
    work = args.work or tempfile.mkdtemp(prefix="serve-fuzz-")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    gallery = vs.synth(os.path.join(work, "g.vq"), 200, 2, 31)
    fresh = vs.synth(os.path.join(work, "fresh.vq"), 400, 1, 32)
    findings = Findings()
    if args.server:
        store = args.store
        if args.token_file:
            with open(args.token_file) as f:
                TOKEN = f.readline().rstrip("\r\n \t")
        server = Running(args.server)
    else:
        store = vs.make_store(os.path.join(work, "fuzz.db"), 150, os.path.join(work, "g.vq"))
        token_file = os.path.join(work, "token")
        with open(token_file, "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(token_file, 0o600)
        server = vs.Server(store, "--token-file", token_file, "--threads", "2", work=work)
    print("serve_fuzz: seed %s, %d threads for %g s against %s:%d (work %s)" %
          (args.seed, args.threads, args.seconds, server.host, server.port, work), file=sys.stderr)
    fuzzer = Fuzzer(server, gallery, fresh, findings, args)
    started = time.monotonic()
    until = started + args.seconds
    with server if server.process else contextlib.nullcontext():
        threads = [threading.Thread(target=fuzzer.run, args=(k, until)) for k in range(args.threads)]
        for t in threads:
            t.start()
        # The server stays alive and answers its health check throughout.
        while any(t.is_alive() for t in threads):
            time.sleep(1)
            if server.process and server.process.poll() is not None:
                findings.add("the server died: exit %s" % server.process.returncode)
                break
            try:
                status, _, _ = server.request("GET", "/healthz", timeout=args.timeout)
                if status != 200:
                    findings.add("/healthz answered %d" % status)
            except OSError as e:
                findings.add("/healthz: %r" % e)
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        if server.process:
            code = server.stop(timeout=120)
            if code != 0:
                findings.add("the server's stop exited %d" % code)
    log = server.stderr() if server.process else ""
    for sign in SANITIZER_SIGNS:
        if sign in log:
            at = log.index(sign)
            findings.add("the server's stderr has a sanitizer's report: %s" % log[max(0, at - 200):at + 1500])
    check = vs.run("store", "check", store, check=False)
    if check.returncode != 0:
        findings.add("velquist store check: exit %d: %s" % (check.returncode, (check.stdout + check.stderr).decode(
            errors="replace")[-2000:]))
    else:
        listed = vs.run("store", "list", store).stdout.decode(errors="replace").splitlines()
        held = {int(line.split("\t")[0]) for line in listed if "\t" in line}
        lost = sorted(i for i in fuzzer.enrolled if i not in held and i not in fuzzer.removed)
        if lost:
            findings.add("records answered 201 and never removed are missing from the store: ids %s" % lost[:20])
    by_kind = {}
    for (kind, status), n in findings.statuses.items():
        by_kind.setdefault(kind, {})[status] = n
    print("serve_fuzz: %d requests in %.1f s (%d closed without an answer, as garbage may be); %d records enrolled, "
          "%d removed" % (findings.requests, elapsed, findings.unanswered, len(fuzzer.enrolled), len(fuzzer.removed)),
          file=sys.stderr)
    for kind in sorted(by_kind):
        statuses = ", ".join("%s: %d" % ("none" if s is None else s, n)
                             for s, n in sorted(by_kind[kind].items(), key=lambda x: (x[0] is None, x[0] or 0)))
        print("  %-12s %s" % (kind, statuses), file=sys.stderr)
    if findings.items:
        print("serve_fuzz: %d findings:" % len(findings.items), file=sys.stderr)
        for f in findings.items:
            print("  " + f, file=sys.stderr)
        if server.process:
            print("serve_fuzz: server log kept in %s" % server.err_path, file=sys.stderr)
        return 1
    print("serve_fuzz: no finding", file=sys.stderr)
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
