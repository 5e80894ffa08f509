"""velquist serve on temporary stores, over loopback only, at ports the server
chose: its searches equal velquist search --store (shards below 30,000 and an
indexed one), their matches also by score or by id; the desk's enrolment
unless a duplicate, then anyway, its look-up and removal; enrolments unless a duplicate racing from 16 clients give
exactly one 201; a mixed load of 16 clients is answered without a 5xx and
leaves the server's records equal to the store's; a kill -9 in the middle of
500 enrolments loses no enrolment answered 201 and leaves the store sound;
bad requests each get their 4xx and the server goes on serving; names of any
bytes round-trip; changes made by another process are seen; SIGTERM finishes
the request in flight; /metrics is in the Prometheus text format; the
explanation of a match has its score, and its picture is SVG.

Usage: serve_test.py WORK_DIR [unittest options]. Needs $VELQUIST_PROGRAM;
the FVC2002 cases need $VELQUIST_DATA and are skipped without it.
"""

import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_support as vs   # noqa: E402

WORK = None
LOAD_SECONDS = float(os.environ.get("VELQUIST_SERVE_LOAD_SECONDS", "5"))
# Clients at once in the racing and mixed-load cases; a sanitizer build of
# the server is several times slower, and takes fewer.
CLIENTS = int(os.environ.get("VELQUIST_SERVE_CLIENTS", "16"))


def path(name):
    return os.path.join(WORK, name)


def fresh_store(name, base="base.db"):
    """A copy of a store made once, for a test that changes it."""
    target = path(name)
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(target + suffix):
            os.remove(target + suffix)
    shutil.copyfile(path(base), target)
    return target


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)
    return path(name)


def read(file):
    with open(file, "rb") as f:
        return f.read()


def name_cases():
    """(name, its JSON string, its "name_bytes" or None, what) of the table of names every front end is tested on."""
    rows = []
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "name_cases.tsv"), "rb") as f:
        for line in f.read().split(b"\n"):
            if not line or line.startswith(b"#"):
                continue
            hex_, _, json_, bytes_, what = line.split(b"\t")
            rows.append((bytes.fromhex(hex_.decode()), json.loads(json_), bytes_.decode() or None, what.decode()))
    return rows


def named(answer):
    """The name of an answer's object, as printed: its "name" and its "name_bytes" when given."""
    return answer["name"], answer.get("name_bytes")


def name_of(answer):
    """The bytes of the name an answer's object holds: "name_bytes" when given, else the string."""
    given = answer.get("name_bytes")
    return bytes.fromhex(given) if given is not None else answer["name"].encode("utf-8")


class ServeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # 100 fingers, 4 impressions each, in a store of shards of 150, 150 and 100.
        cls.gallery = vs.synth(path("g.vq"), 100, 4, 11)
        vs.make_store(path("base.db"), 150, path("g.vq"))
        # Fingers of their own, one impression each, for the enrolments.
        cls.fresh = vs.synth(path("fresh.vq"), 1200, 1, 12)

    def search(self, server, probe, level=3, headers=None):
        status, body = server.json("POST", "/v1/search?level=%d" % level, probe, headers)
        self.assertEqual(status, 200, body)
        return body

    def test_search_equals_program(self):
        cases = [("synthetic, 3 shards", path("base.db"), [(path("g.vq"), self.gallery[k]) for k in range(0, 400, 20)])]
        fvc = vs.fvc_files()
        if fvc:
            vs.make_store(path("fvc.db"), 50, *fvc[:160])
            cases.append(("FVC2002, shards of 50", path("fvc.db"), [(f, read(f)) for f in fvc[::9]]))
        else:
            print("skipped: the FVC2002 search case: no data at $VELQUIST_DATA", file=sys.stderr)
        for title, store, probes in cases:
            with vs.Server(store, work=WORK) as server:
                for k, (source, probe) in enumerate(probes):
                    probe_path = source if source.endswith(".iso") else write("probe.rec", probe)
                    for level in (0, 3, 7):
                        with self.subTest(title, probe=k, level=level):
                            got = self.search(server, probe, level)
                            self.assertEqual(got["matches"], vs.program_search(store, probe_path, level))
                self.assertEqual(server.stop(), 0)

    def test_explain_gives_the_score_of_the_search_and_its_picture(self):
        with vs.Server(path("base.db"), work=WORK) as server:
            probe = self.gallery[8]
            matches = self.search(server, probe, 0)["matches"]
            self.assertGreater(len(matches), 1)
            for m in matches:
                status, e = server.json("POST", "/v1/explain?level=0&id=%d" % m["id"], probe)
                self.assertEqual(status, 200, e)
                self.assertEqual((e["score"], e["id"], e["name"], e["reached"]), (m["score"], m["id"], m["name"], "scored"))
                self.assertEqual(e["accepted_count"], sum(c["accepted"] for c in e["correspondences"]))
                self.assertEqual(len(e["record_moved"]), len(e["record"]))
            status, headers, svg = server.request("POST", "/v1/explain?id=%d" % matches[0]["id"], probe,
                                                  {"Accept": "image/svg+xml"})
            self.assertEqual((status, headers["Content-Type"]), (200, "image/svg+xml"))
            self.assertTrue(svg.startswith(b"<svg xmlns=\"http://www.w3.org/2000/svg\""), svg[:100])
            self.assertIn(b"score %d" % matches[0]["score"], svg)
            for target, body, want in (("/v1/explain", probe, 400), ("/v1/explain?id=999999", probe, 404),
                                       ("/v1/explain?id=1", bytes(512), 400), ("/v1/explain?id=x", probe, 400)):
                with self.subTest(target=target):
                    self.assertEqual(server.request("POST", target, body)[0], want)
            self.assertEqual(server.stop(), 0)

    def test_explain_draws_the_layers_asked_for(self):
        with vs.Server(path("base.db"), work=WORK) as server:
            probe = self.gallery[8]
            best = self.search(server, probe, 0)["matches"][0]
            status, _, plain = server.request("POST", "/v1/explain?id=%d" % best["id"], probe,
                                              {"Accept": "image/svg+xml"})
            self.assertEqual(status, 200)
            for layers, edges in (("minutiae,pairs", False), ("minutiae,pairs,edges", True), ("edges", True)):
                with self.subTest(layers=layers):
                    status, _, svg = server.request("POST", "/v1/explain?id=%d&layers=%s" % (best["id"], layers),
                                                    probe, {"Accept": "image/svg+xml"})
                    self.assertEqual(status, 200)
                    self.assertEqual(b"<title>accepted correspondences</title>" in svg, edges)
                    self.assertIn(b" record minutiae paired", svg)
                    if layers == "minutiae,pairs":
                        self.assertEqual(svg, plain, "the default layers are minutiae,pairs")
            for layers in ("", "all", "pairs,"):
                with self.subTest(layers=layers):
                    status, body = server.json("POST", "/v1/explain?id=%d&layers=%s" % (best["id"], layers), probe)
                    self.assertEqual(status, 400, body)
                    self.assertIn("give a comma-separated list of minutiae, pairs, edges", body["error"])
            self.assertEqual(server.stop(), 0)

    def test_search_orders_its_matches_by_score_or_id(self):
        reordered = 0
        with vs.Server(path("base.db"), work=WORK) as server:
            for k in (8, 101, 250):
                probe = self.gallery[k]
                plain = self.search(server, probe, 0)
                self.assertGreater(len(plain["matches"]), 2)
                with self.subTest(probe=k):
                    want = {"id": sorted(plain["matches"], key=lambda m: m["id"]),
                            "score": sorted(plain["matches"], key=lambda m: (-m["score"], m["id"]))}
                    for order, matches in want.items():
                        status, got = server.json("POST", "/v1/search?level=0&order=" + order, probe)
                        self.assertEqual(status, 200, got)
                        self.assertEqual(got["matches"], matches, order)
                        self.assertEqual(dict(got, matches=None), dict(plain, matches=None), order)
                    reordered += want["score"] != plain["matches"]
            self.assertEqual(server.stop(), 0)
        self.assertGreater(reordered, 0, "no probe whose matches by score differ from the search's order")

    def test_desk_enrols_unless_a_duplicate_then_on_a_second_request(self):
        # What the page does: unless_duplicate first; the same add without it
        # once the operator has seen the duplicates; then a look-up and a removal.
        store = fresh_store("desk.db")
        probe = self.gallery[40]
        with vs.Server(store, work=WORK) as server:
            _, before = server.json("GET", "/v1/info")
            status, refused = server.json("POST", "/v1/records?unless_duplicate=true&level=3&name=desk-1", probe)
            self.assertEqual(status, 409, refused)
            self.assertIn(41, [d["id"] for d in refused["duplicates"]])
            self.assertEqual(server.json("GET", "/v1/info")[1]["generation"], before["generation"])
            self.assertEqual(server.request("GET", "/v1/records?name=desk-1")[0], 404)
            status, added = server.json("POST", "/v1/records?unless_duplicate=false&level=3&name=desk-1", probe)
            self.assertEqual(status, 201, added)
            self.assertGreater(added["generation"], before["generation"])
            for target in ("/v1/records?name=desk-1", "/v1/records/%d" % added["id"]):
                status, fields = server.json("GET", target)
                self.assertEqual((status, fields["id"], fields["name"]), (200, added["id"], "desk-1"), target)
            status, taken = server.json("POST", "/v1/records?name=desk-1", self.fresh[7])
            self.assertEqual((status, taken["id"]), (409, added["id"]))
            self.assertEqual(server.json("DELETE", "/v1/records/%d" % added["id"])[0], 200)
            self.assertEqual(server.request("GET", "/v1/records?name=desk-1")[0], 404)
            self.assertEqual(server.json("GET", "/v1/info")[1]["records"], before["records"])
            self.assertEqual(server.stop(), 0)

    def test_an_enrolment_gives_the_notes_of_its_conversion(self):
        # An interchange record of more minutiae than a record holds loses
        # some: the answer says so as the program's note does.
        iso = os.path.join(vs.DATA, "fvc2002", "DB2_B", "110_1.iso") if vs.DATA else ""
        if not iso or not os.path.exists(iso):
            self.skipTest("FVC2002 data absent ($VELQUIST_DATA)")
        printed = vs.run("enroll", iso, "-o", path("notes.vq")).stderr.decode()
        said = [line.split(": note: " + iso + ": ", 1)[1] for line in printed.splitlines() if ": note: " + iso in line]
        self.assertEqual(len(said), 1, printed)
        self.assertTrue(said[0].startswith("5 minutiae were dropped"), said)
        store = fresh_store("notes.db")
        with vs.Server(store, work=WORK) as server:
            status, added = server.json("POST", "/v1/records?name=notes-1", read(iso))
            self.assertEqual(status, 201, added)
            self.assertEqual(added["notes"], ["the body: " + said[0]])
            status, again = server.json("POST", "/v1/records?name=notes-1", read(iso))
            self.assertEqual((status, again["repeated"], again["notes"]), (200, True, added["notes"]))
            status, plain = server.json("POST", "/v1/records?name=notes-2", self.fresh[9])
            self.assertEqual((status, plain["notes"]), (201, []))
            self.assertEqual(server.stop(), 0)

    def test_search_of_an_indexed_shard_equals_program(self):
        # 30,000 records are searched through the pre-screen.
        records = vs.synth(path("big.vq"), 7500, 4, 13)
        store = vs.make_store(path("big.db"), 100000, path("big.vq"))
        with vs.Server(store, work=WORK) as server:
            for k in (0, 12345, 29999):
                with self.subTest(probe=k):
                    got = self.search(server, records[k])
                    self.assertTrue(got["matches"])
                    self.assertEqual(got["matches"], vs.program_search(store, write("probe.rec", records[k]), 3))

    def test_enrolments_racing_the_same_finger_give_one_201(self):
        store = fresh_store("race.db")
        with vs.Server(store, work=WORK) as server:
            for round_ in range(3):
                record = self.fresh[round_]
                answers = [None] * CLIENTS

                def enrol(k, barrier):
                    barrier.wait()
                    answers[k] = server.json("POST", "/v1/records?unless_duplicate=true&name=race-%d-%d" % (round_, k),
                                             record)

                vs.run_clients(CLIENTS, enrol)
                created = [body for status, body in answers if status == 201]
                refused = [body for status, body in answers if status == 409]
                with self.subTest(round=round_):
                    self.assertEqual(len(created), 1, answers)
                    self.assertEqual(len(refused), CLIENTS - 1, answers)
                    for body in refused:
                        self.assertIn(created[0]["id"], [d["id"] for d in body["duplicates"]])
            self.assertEqual(server.stop(), 0)
        listed = vs.run("store", "list", store).stdout.decode().splitlines()
        self.assertEqual(sorted(l.split("\t")[1][:7] for l in listed if "\trace-" in l), ["race-0-", "race-1-", "race-2-"])

    def test_mixed_load_is_answered_and_keeps_the_store(self):
        store = fresh_store("load.db")
        latencies = {"search": [], "enrol": [], "list": [], "get": [], "remove": []}
        lock = threading.Lock()
        unexpected = []
        allowed = {"search": {200}, "enrol": {201, 409}, "list": {200}, "get": {200}, "remove": {200}}
        with vs.Server(store, work=WORK) as server:
            started = time.monotonic()

            def client(k, barrier):
                rng = random.Random(k)
                mine = []   # ids this client enrolled and has not removed
                own = iter(self.fresh[100 + k::CLIENTS])
                enrolled = 0
                c = http.client.HTTPConnection(server.host, server.port, timeout=120)
                barrier.wait()
                while time.monotonic() - started < LOAD_SECONDS:
                    roll = rng.random()
                    if roll < 0.6:
                        kind, method, target, body = "search", "POST", "/v1/search", rng.choice(self.gallery)
                    elif roll < 0.8:
                        record = next(own, None)
                        if record is None:
                            continue
                        kind, method, body = "enrol", "POST", record
                        target = "/v1/records?unless_duplicate=true&name=load-%d-%d" % (k, enrolled)
                        enrolled += 1
                    elif roll < 0.9:
                        kind, method, body = "list", "GET", None
                        target = "/v1/records?after=%d&limit=20" % rng.randrange(0, 500)
                    elif mine:
                        kind, method, body = ("get", "GET", None) if roll < 0.95 else ("remove", "DELETE", None)
                        target = "/v1/records/%d" % (mine[-1])
                    else:
                        continue
                    t0 = time.monotonic()
                    c.request(method, target, body=body)
                    r = c.getresponse()
                    data = r.read()
                    elapsed = time.monotonic() - t0
                    if r.status == 201:
                        mine.append(json.loads(data)["id"])
                    if kind == "remove" and r.status == 200:
                        mine.pop()
                    with lock:
                        latencies[kind].append(elapsed)
                        if r.status not in allowed[kind]:
                            unexpected.append((kind, target, r.status, data[:200]))
                c.close()

            vs.run_clients(CLIENTS, client)
            elapsed = time.monotonic() - started
            total = sum(len(v) for v in latencies.values())
            print("\nmixed load: %d clients, %d requests in %.1f s: %.0f requests a second" %
                  (CLIENTS, total, elapsed, total / elapsed), file=sys.stderr)
            for kind, values in latencies.items():
                print("  %-6s %5d  p50 %7.2f ms  p99 %7.2f ms" % (kind, len(values), 1000 * vs.percentile(values, 50),
                                                               1000 * vs.percentile(values, 99)), file=sys.stderr)
            self.assertEqual(unexpected, [])
            # The records in memory are the store's.
            held, after = [], 0
            while True:
                status, page = server.json("GET", "/v1/records?limit=1000&after=%d" % after)
                self.assertEqual(status, 200)
                held += ["%d\t%s" % (r["id"], r["name"]) for r in page["records"]]
                if not page["more"]:
                    break
                after = page["records"][-1]["id"]
            self.assertEqual(server.stop(), 0)
        self.assertEqual(held, vs.run("store", "list", store).stdout.decode().splitlines())

    def test_kill_during_enrolments_loses_no_answered_enrolment(self):
        store = fresh_store("kill.db")
        records = self.fresh[600:1100]   # 500 enrolments
        answered, unanswered, refused, other = {}, [], [], []   # 201; no answer; not sent (no server); 409
        lock = threading.Lock()
        kill_at = 250
        log = path("kill-audit.log")
        if os.path.exists(log):
            os.remove(log)
        server = vs.Server(store, "--audit-log", log, work=WORK)
        with server:
            def client(k, barrier):
                barrier.wait()
                for i in range(k, len(records), 4):
                    name = "kill-%03d" % i
                    try:
                        status, body = server.json("POST", "/v1/records?unless_duplicate=true&name=" + name, records[i])
                    except ConnectionRefusedError:
                        with lock:
                            refused.append(name)
                        continue
                    except (OSError, http.client.HTTPException):
                        with lock:
                            unanswered.append(name)
                        continue
                    with lock:
                        if status == 201:
                            answered[name] = body["id"]
                            if len(answered) == kill_at:
                                server.process.send_signal(signal.SIGKILL)
                        else:
                            other.append((name, status))

            vs.run_clients(4, client)
            self.assertEqual(server.process.wait(), -signal.SIGKILL)
        with vs.Server(store, work=WORK) as again:
            missing = []
            committed_unanswered = 0
            for name, id_ in answered.items():
                status, body = again.json("GET", "/v1/records?name=" + name)
                if status != 200 or body["id"] != id_:
                    missing.append((name, status, body))
            for name in unanswered:
                committed_unanswered += again.json("GET", "/v1/records?name=" + name)[0] == 200
            never_sent_present = [n for n in refused if again.json("GET", "/v1/records?name=" + n)[0] != 404]
            self.assertEqual(again.stop(), 0)
        print("\nkill -9 during %d enrolments: %d answered 201 before the kill, %d present after the restart; "
              "%d in flight at the kill (%d of them committed), %d refused once the server was gone" %
              (len(records), len(answered), len(answered) - len(missing), len(unanswered), committed_unanswered,
               len(refused)), file=sys.stderr)
        self.assertEqual(never_sent_present, [])
        self.assertEqual([s for _, s in other if s != 409], [])
        self.assertEqual(missing, [])
        self.assertGreaterEqual(len(answered), kill_at)
        self.check_audit_after_kill(store, log, answered)
        check = vs.run("store", "check", store, check=False)
        if b"unknown action" in check.stderr:
            db = sqlite3.connect(store)
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            self.assertEqual(db.execute("SELECT count(*) FROM records WHERE length(record) != 512").fetchone()[0], 0)
            db.close()
        else:
            self.assertEqual(check.returncode, 0, check.stderr)

    def check_audit_after_kill(self, store, log, answered):
        """Every enrolment answered 201 is in the store's audit trail and in
        the log file (written before its answer), as the same entry."""
        trail = json.loads(vs.run("store", "audit", store, "--json").stdout)["entries"]
        added = {(e["name"], e["id"]): e for e in trail if e["outcome"] == "added"}
        with open(log, "rb") as f:
            lines = f.read().split(b"\n")
        self.assertEqual(lines[-1], b"")   # each line written whole, before its answer
        logged = [json.loads(line) for line in lines[:-1]]
        in_file = {(e["name"], e["id"]): e for e in logged if e["outcome"] == "added"}
        answered_pairs = set(answered.items())
        print("audit after the kill: %d answered 201; %d of them in the table, %d in the file; the table holds %d "
              "entries (%d added), the file %d lines" %
              (len(answered_pairs), len(answered_pairs & set(added)), len(answered_pairs & set(in_file)), len(trail),
               len(added), len(logged)), file=sys.stderr)
        self.assertEqual(sorted(answered_pairs - set(added)), [])
        self.assertEqual(sorted(answered_pairs - set(in_file)), [])
        # A line of the file is the table's entry of the same number, never one the table lacks.
        by_seq = {e["seq"]: e for e in trail}
        self.assertEqual([e for e in logged if by_seq.get(e["seq"]) != e], [])
        for pair in answered_pairs:
            e = added[pair]
            self.assertEqual((e["actor"], e["client"], e["action"]), ("server", "127.0.0.1", "POST /v1/records"))
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)

    def test_audit_log_of_refusals_searches_and_a_rotation(self):
        token = "audit-token-of-%d" % os.getpid()
        token_file = write("audit-token", (token + "\n").encode())
        os.chmod(token_file, 0o600)
        store = fresh_store("audit.db")
        log = path("audit.log")
        for f in (log, log + ".1"):
            if os.path.exists(f):
                os.remove(f)
        auth = {"Authorization": "Bearer " + token}
        record = self.fresh[1150]
        before = len(json.loads(vs.run("store", "audit", store, "--json").stdout)["entries"])
        old_mask = os.umask(0)
        try:
            server = vs.Server(store, "--token-file", token_file, "--audit-log", log, "--audit-searches", work=WORK)
        finally:
            os.umask(old_mask)
        with server:
            cases = [
                # method, target, body, headers, status
                ("POST", "/v1/records?name=audit-a", record, auth, 201),
                ("POST", "/v1/records?name=audit-b&unless_duplicate=true", record, auth, 409),
                ("POST", "/v1/records?name=audit-c", record, {}, 401),
                ("POST", "/v1/records?name=audit-d", record, dict(auth, Origin="http://elsewhere.example"), 403),
                ("POST", "/v1/records?name=audit-e", b"not a template", auth, 400),
                ("POST", "/v1/search", record, auth, 200),
            ]
            for method, target, body, headers, want in cases:
                status, _, data = server.request(method, target, body, headers)
                self.assertEqual(status, want, (target, data))
            os.rename(log, log + ".1")
            server.process.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 10
            while not os.path.exists(log) and time.monotonic() < deadline:
                time.sleep(0.02)
            status, body = server.json("DELETE", "/v1/records/%d" % 10**9, headers=auth)
            self.assertEqual(status, 404, body)
            self.assertEqual(server.stop(), 0)
        self.assertIn("reopened the audit log", server.stderr())

        def lines(f):
            with open(f, "rb") as g:
                return [json.loads(line) for line in g.read().splitlines()]
        first, second = lines(log + ".1"), lines(log)
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)   # made under a umask of 0
        summary = [(e["action"], e["outcome"], e["name"], e["seq"] is not None) for e in first + second]
        self.assertEqual(summary, [
            ("POST /v1/records", "added", "audit-a", True),
            ("POST /v1/records", "duplicate", "audit-b", True),
            ("POST /v1/records", "unauthorized", "audit-c", False),
            ("POST /v1/records", "origin_refused", "audit-d", False),
            ("POST /v1/records", "bad_template", "audit-e", False),
            ("POST /v1/search", "searched", None, False),
            ("DELETE /v1/records/{id}", "no_record", None, True),
        ])
        self.assertEqual(first[-1]["matches"], [first[0]["id"]])
        self.assertTrue(all(e["client"] == "127.0.0.1" and e["actor"] == "server" for e in first + second))
        # The store keeps the entries that reached it, the same as the file's; no token anywhere.
        trail = json.loads(vs.run("store", "audit", store, "--json").stdout)["entries"][before:]
        self.assertEqual(trail, [e for e in first + second if e["seq"] is not None])
        for f in (log, log + ".1"):
            with open(f, "rb") as g:
                self.assertNotIn(token.encode(), g.read())

    def test_bad_requests_get_their_4xx_and_serving_goes_on(self):
        token = "s3cret-token-of-%d" % os.getpid()
        token_file = write("token", (token + "\n").encode())
        os.chmod(token_file, 0o600)
        store = fresh_store("bad.db")
        auth = {"Authorization": "Bearer " + token}
        probe = self.gallery[0]
        iso = b"FMR\x00 20\x00\x00\x00\x00\x40"
        cases = [
            # name, method, target, body, headers (auth added unless given), status
            ("no token", "GET", "/v1/info", None, {}, 401),
            ("wrong token", "GET", "/v1/info", None, {"Authorization": "Bearer " + token + "x"}, 401),
            ("token as a prefix", "POST", "/v1/search", probe, {"Authorization": "Bearer " + token[:-1]}, 401),
            ("basic scheme", "GET", "/metrics", None, {"Authorization": "Basic " + token}, 401),
            ("write without token", "POST", "/v1/records?name=x", probe, {}, 401),
            ("health needs none", "GET", "/healthz", None, {}, 200),
            ("page needs none", "GET", "/", None, {}, 200),
            ("truncated record", "POST", "/v1/search", probe[:511], None, 400),
            ("truncated ISO record", "POST", "/v1/search", iso, None, 400),
            # Refused from its Content-Length, before a byte of it is read.
            ("oversized body", "POST", "/v1/search", None,
             dict(auth, **{"Content-Length": str((1 << 20) + 1)}), 413),
            ("1 MiB of records", "POST", "/v1/search", bytes(1 << 20), None, 400),
            ("empty body", "POST", "/v1/search", b"", None, 400),
            ("not a template", "POST", "/v1/search", bytes(random.Random(5).randrange(256) for _ in range(777)), None, 400),
            ("bad text minutiae", "POST", "/v1/search", b"1 2 3\n", None, 400),
            ("malformed record", "POST", "/v1/search", bytes(512), None, 400),
            ("two records", "POST", "/v1/search", probe + probe, None, 400),
            ("malformed record enrolled", "POST", "/v1/records?name=m", bytes(512), None, 400),
            ("malformed URL encoding", "GET", "/v1/records?name=a%2", None, None, 400),
            ("bad hex in URL encoding", "GET", "/v1/records?name=%zz", None, None, 400),
            ("bad encoding in the path", "GET", "/v1/reco%rds", None, None, 400),
            ("unknown route", "GET", "/v2/anything", None, None, 404),
            ("near route", "GET", "/v1/recordsx", None, None, 404),
            ("id not digits", "GET", "/v1/records/12a", None, None, 404),
            ("wrong method", "PUT", "/v1/search", probe, None, 405),
            ("no listing by DELETE", "DELETE", "/v1/records", None, None, 405),
            ("unknown name", "GET", "/v1/records?name=nobody", None, None, 404),
            ("unknown id", "GET", "/v1/records/999999", None, None, 404),
            ("remove unknown id", "DELETE", "/v1/records/999999", None, None, 404),
            ("level above 7", "POST", "/v1/search?level=8", probe, None, 400),
            ("level not a number", "POST", "/v1/search?level=x", probe, None, 400),
            ("misspelt parameter", "POST", "/v1/records?name=n&unless_duplicates=true", probe, None, 400),
            ("flag neither true nor false", "POST", "/v1/records?name=n&unless_duplicate=yes", probe, None, 400),
            ("parameter twice", "POST", "/v1/search?level=1&level=2", probe, None, 400),
            ("enrol without a name", "POST", "/v1/records", probe, None, 400),
            ("name too long", "POST", "/v1/records?name=" + "n" * 5000, probe, None, 400),
            ("limit above 1000", "GET", "/v1/records?limit=1001", None, None, 400),
            ("name and paging", "GET", "/v1/records?name=a&after=3", None, None, 400),
            ("unknown format", "POST", "/v1/search?format=png", probe, None, 400),
            ("unknown order", "POST", "/v1/search?order=name", probe, None, 400),
            ("parameters of a route without", "GET", "/v1/info?x=1", None, None, 400),
        ]
        with vs.Server(store, "--token-file", token_file, work=WORK) as server:
            for name, method, target, body, headers, want in cases:
                with self.subTest(name):
                    status, _, data = server.request(method, target, body, auth if headers is None else headers)
                    self.assertEqual(status, want, data[:300])
                    if status >= 400:
                        self.assertTrue(json.loads(data)["error"])
                        self.assertRegex(json.loads(data)["reason"], r"^[a-z_]+$")
                    self.assertEqual(server.request("GET", "/healthz")[0], 200)
                    self.assertEqual(self.search(server, probe, headers=auth)["status"], 0)
            # Requests broken off: the server goes on serving.
            for raw in (b"POST /v1/search HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.encode() +
                        b"\r\nContent-Length: 512\r\n\r\n" + probe[:100], b"GARBAGE\r\n\r\n",
                        b"GET /healthz HTTP/1.1\r\nHost: x\r\n"):
                with socket.create_connection((server.host, server.port)) as s:
                    s.sendall(raw)
                self.assertEqual(self.search(server, probe, headers=auth)["status"], 0)
            status, _, metrics = server.request("GET", "/metrics", None, auth)
            self.assertEqual(status, 200)
            self.assertIn(b"velquist_failed_authentications_total 5\n", metrics)
            self.assertEqual(server.stop(), 0)
        log = server.stderr()
        self.assertEqual(log.count("authentication failed"), 5, log)
        self.assertIn("from 127.0.0.1", log)
        self.assertNotIn(token, log)

    def test_names_of_any_bytes_round_trip(self):
        # The table of names, and some that only a URL makes hard.
        cases = [c for c in name_cases() if c[0]] + [
            (b"percent%41 plus+ blank", "percent%41 plus+ blank", None, "URL escapes as they are"),
            (b"amp&eq=?query#hash", "amp&eq=?query#hash", None, "a query's separators"),
            (b"nul\x00inside", "nul\x00inside", None, "a NUL byte")]
        store = fresh_store("names.db")
        with vs.Server(store, work=WORK) as server:
            self.assertEqual(server.request("POST", "/v1/records?name=", self.fresh[0])[0], 400)
            ids = {}
            for k, (name, shown, hex_, what) in enumerate(cases):
                with self.subTest(what):
                    # Printed as the table says, and read back exactly, in every answer that names it.
                    status, body = server.json("POST", "/v1/records?name=" + vs.quoted(name), self.fresh[k])
                    self.assertEqual(status, 201, body)
                    self.assertEqual((named(body), name_of(body)), ((shown, hex_), name))
                    ids[name] = body["id"]
                    status, body = server.json("GET", "/v1/records?name=" + vs.quoted(name))
                    self.assertEqual((status, body["id"], named(body), name_of(body)),
                                     (200, ids[name], (shown, hex_), name))
                    found = self.search(server, self.fresh[k])["matches"]
                    self.assertIn((ids[name], (shown, hex_), name), [(m["id"], named(m), name_of(m)) for m in found])
                    status, e = server.json("POST", "/v1/explain?id=%d" % ids[name], self.fresh[k])
                    self.assertEqual((status, named(e), name_of(e)), (200, (shown, hex_), name))
            status, page = server.json("GET", "/v1/records?after=400")
            self.assertEqual([(named(r), name_of(r)) for r in page["records"]], [((c[1], c[2]), c[0]) for c in cases])
            self.assertEqual(server.stop(), 0)
        db = sqlite3.connect(store)
        db.text_factory = bytes
        stored = dict(db.execute("SELECT name, id FROM records WHERE id > 400"))
        db.close()
        self.assertEqual(stored, ids)

    def test_answers_are_compact_with_their_keys_in_the_documented_order(self):
        # The order cli/serve/json_forms.h and the routes list, which is the order they are built in.
        point = ["x", "y"]
        minutia = ["x", "y", "direction", "kind"]
        explanation = ["score", "raw_score", "reached", "rotation", "rotation_degrees", ("centre", point),
                       ("shift", point), ("probe", minutia), ("record", minutia), ("record_moved", minutia),
                       "probe_records", ("pairs", ["end_a", "end_b", "length", "line_direction"]),
                       ("correspondences", ["probe_a", "probe_b", "record_a", "record_b", "record_pair", "weight",
                                            "consistent", "accepted"]),
                       "consistent_count", "accepted_count", "id", "name", "level", "threshold"]
        match = ["id", "name", "score", "shard"]
        store = fresh_store("order.db")
        probe = self.gallery[8]
        cases = [
            ("search", "POST", "/v1/search?level=0", probe, 200,
             ["status", "level", "threshold", "records", "generation", "shard_size", ("matches", match),
              ("shards", ["shard", "first_id", "last_id", "records", "status"]), "probe_malformed"]),
            ("page", "GET", "/v1/records?limit=3", None, 200, [("records", ["id", "name", "malformed", "shard"]), "more"]),
            ("record", "GET", "/v1/records/9", None, 200,
             ["id", "name", "source", "source_index", "added", "minutia_count", "malformed", "shard"]),
            ("explanation", "POST", "/v1/explain?id=9&level=0", probe, 200, explanation),
            ("enrolment", "POST", "/v1/records?name=order-1", self.fresh[3], 201, ["id", "name", "generation", "notes"]),
            ("duplicate", "POST", "/v1/records?name=order-2&unless_duplicate=true", probe, 409,
             ["error", "reason", ("duplicates", match), "level", "threshold"]),
            ("name taken", "POST", "/v1/records?name=order-1", self.fresh[4], 409, ["error", "reason", "id"]),
            ("repeated", "POST", "/v1/records?name=order-1", self.fresh[3], 200,
             ["id", "name", "generation", "repeated", "notes"]),
            ("removal", "DELETE", "/v1/records/1", None, 200, ["id", "removed", "generation"]),
            ("info", "GET", "/v1/info", None, 200,
             ["store", "created", "records", "first_id", "last_id", "malformed", "shard_size", "shards", "generation",
              "reloads", "file_bytes", ("file", ["device", "inode"]), "level", "threshold", "version"]),
            ("malformed probe", "POST", "/v1/search", bytes(512), 400, ["error", "reason", "probe_malformed"]),
            ("error", "GET", "/v1/records/999999", None, 404, ["error", "reason"]),
        ]

        def check(value, form, where):
            # form: the keys of an object, each a key or (key, the form of each item of its list or of its object)
            self.assertIsInstance(value, list, where)   # the object's (key, value) pairs, in the text's order
            self.assertEqual([k for k, _ in value], [f if isinstance(f, str) else f[0] for f in form], where)
            given = dict(value)
            for f in form:
                if not isinstance(f, str):
                    items = given[f[0]]
                    for item in (items if items and isinstance(items[0], list) else [items]):
                        if item:
                            check(item, f[1], where + "." + f[0])

        with vs.Server(store, work=WORK) as server:
            for what, method, target, body, want, form in cases:
                with self.subTest(what):
                    status, _, data = server.request(method, target, body)
                    self.assertEqual(status, want, data[:300])
                    compact = json.dumps(json.loads(data), separators=(",", ":"), ensure_ascii=False).encode()
                    self.assertEqual(data, compact, "the compact form")
                    check(json.loads(data, object_pairs_hook=list), form, what)
            self.assertEqual(server.stop(), 0)

    def test_changes_of_another_process_are_seen(self):
        store = fresh_store("other.db")
        record = self.fresh[50]
        write("other.rec", record)
        write("other.rec.names", b"added elsewhere\n")
        with vs.Server(store, work=WORK) as server:
            self.assertEqual(self.search(server, record)["matches"], [])
            vs.run("store", "add", store, path("other.rec"))
            found = self.search(server, record)["matches"]
            self.assertEqual([m["name"] for m in found], ["added elsewhere"])
            self.assertEqual(found, vs.program_search(store, path("other.rec"), 3))
            vs.run("store", "remove", store, "added elsewhere")
            self.assertEqual(self.search(server, record)["matches"], [])
            self.assertEqual(server.request("GET", "/v1/records/%d" % found[0]["id"])[0], 404)
            status, _, metrics = server.request("GET", "/metrics")
            self.assertIn(b"velquist_reloads_total 2\n", metrics)
            self.assertEqual(server.stop(), 0)

    def test_sigterm_finishes_the_request_in_flight(self):
        store = fresh_store("term.db")
        probe = self.gallery[4]
        with vs.Server(store, work=WORK) as server:
            want = self.search(server, probe)
            s = socket.create_connection((server.host, server.port))
            s.settimeout(30)
            # The server says "100 Continue" once it has read the headers: the request is in flight.
            s.sendall(b"POST /v1/search HTTP/1.1\r\nHost: %s:%d\r\nExpect: 100-continue\r\nContent-Length: 512\r\n\r\n" %
                      (server.host.encode(), server.port))
            interim = b""
            while b"\r\n\r\n" not in interim:
                interim += s.recv(1)
            self.assertTrue(interim.startswith(b"HTTP/1.1 100 Continue"), interim)
            s.sendall(probe[:200])
            server.process.send_signal(signal.SIGTERM)
            deadline = time.monotonic() + 30
            while "finishing the requests in flight" not in server.stderr():
                self.assertLess(time.monotonic(), deadline, server.stderr())
                time.sleep(0.01)
            s.sendall(probe[200:])
            # A stopping server closes the connection once it has answered.
            reply = vs.read_until_closed(s)
            s.close()
            head, body = reply.split(b"\r\n\r\n", 1)
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            self.assertEqual(json.loads(body)["matches"], want["matches"])
            self.assertEqual(server.process.wait(timeout=30), 0)
        self.assertIn("stopped; %s closed" % store, server.stderr())

    def test_metrics_are_prometheus_text(self):
        with vs.Server(path("base.db"), work=WORK) as server:
            for k in range(3):
                self.search(server, self.gallery[k])
            server.request("GET", "/nowhere")
            status, headers, text = server.request("GET", "/metrics")
            self.assertEqual(status, 200)
            self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
            samples = {}
            for line in text.decode().splitlines():
                if line.startswith("#"):
                    self.assertRegex(line, r"^# (HELP|TYPE) velquist_\w+ ")
                    continue
                m = re.match(r'^(velquist_\w+)(\{[^}]*\})? (\S+)$', line)
                self.assertTrue(m, line)
                samples[m.group(1) + (m.group(2) or "")] = float(m.group(3))
            self.assertEqual(samples['velquist_http_requests_total{route="/v1/search",method="POST",status="200"}'], 3)
            self.assertEqual(samples['velquist_http_requests_total{route="other",method="GET",status="404"}'], 1)
            buckets = [v for k, v in samples.items() if k.startswith('velquist_http_request_duration_seconds_bucket'
                                                                    '{route="/v1/search"')]
            self.assertEqual(buckets, sorted(buckets))
            self.assertEqual(buckets[-1], 3)
            self.assertEqual(samples["velquist_records"], 400)
            self.assertEqual(samples["velquist_shards"], 3)
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    sys.exit(vs.run_tests(__doc__, sys.modules[__name__]))
