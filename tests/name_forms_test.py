"""Every name of the table (tests/name_cases.tsv) through every form the
program prints it in, read back to its exact bytes: so two names never print
alike in any of them. The names are those of a gallery and a store, two
impressions of a finger to each two rows of the table, so that each two make
a group: dedupe's pair lines, its groups by name (members apart by tabs:
"x y" and "z" against "x" and "y z"), CSV and JSON ("name_a_bytes",
"group_names_bytes"); store list's lines, CSV and JSON; store audit's lines
and JSON; the probes and
matches of search --json; the rows of score --json. In JSON a name is its
"name_bytes" when given, else the string, which is then exactly the name.

Usage: name_forms_test.py PROGRAM WORK_DIR
"""

import csv
import io
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

PROGRAM = None
WORK = None
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "name_cases.tsv")


def table():
    """(name, line, JSON string, name_bytes or None) of each row with a name."""
    rows = []
    with open(TABLE, "rb") as f:
        for row in f.read().split(b"\n"):
            if row and not row.startswith(b"#"):
                hex_, line, js, bytes_, _ = row.split(b"\t")
                if hex_:
                    rows.append((bytes.fromhex(hex_.decode()), line, js, bytes_.decode() or None))
    return rows


def from_line(line):
    """The name a line form holds: \\\\, \\t, \\n, \\r and \\xHH undone."""
    plain = {b"\\": b"\\", b"t": b"\t", b"n": b"\n", b"r": b"\r"}
    return re.sub(rb"\\(x[0-9a-fA-F]{2}|.)",
                  lambda m: bytes.fromhex(m.group(1)[1:].decode()) if len(m.group(1)) == 3 else plain[m.group(1)], line)


def from_json(o, key):
    """The name under key of a JSON object: key_bytes when given, else the string."""
    given = o.get(key + "_bytes")
    return bytes.fromhex(given) if given is not None else o[key].encode("utf-8")


def csv_rows(data):
    text = io.TextIOWrapper(io.BytesIO(data), encoding="utf-8", errors="surrogateescape", newline="")
    return [[field.encode("utf-8", "surrogateescape") for field in row] for row in csv.reader(text)]


def run(*args):
    done = subprocess.run([PROGRAM, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=WORK, timeout=300)
    if done.returncode != 0:
        raise AssertionError("velquist %s exited %d: %s" % (" ".join(args), done.returncode, done.stderr.decode()))
    return done.stdout


class NameForms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rows = table()
        cls.names = [r[0] for r in cls.rows]
        assert len(cls.names) % 2 == 0, "the table pairs its names: an even count of them"
        run("synth", "-o", "g.vq", "--fingers", str(len(cls.names) // 2), "--impressions", "2", "--seed", "7")
        with open(os.path.join(WORK, "g.vq.names"), "wb") as f:
            f.write(b"".join(r[1] + b"\n" for r in cls.rows))
        run("store", "add", "s.db", "g.vq")
        cls.groups = [[cls.names[k], cls.names[k + 1]] for k in range(0, len(cls.names), 2)]

    def test_the_table_prints_each_name_its_own_way(self):
        # What the table says is distinct; the forms below must read back to it.
        self.assertEqual(len(set(self.names)), len(self.names))
        self.assertEqual(len({r[1] for r in self.rows}), len(self.rows))
        self.assertEqual(len({(r[2], r[3]) for r in self.rows}), len(self.rows))
        self.assertIn(b"bad\xff", self.names)
        self.assertIn(b"bad\\xff", self.names)

    def test_dedupe_lines_and_groups(self):
        for target in (["--gallery", "g.vq"], ["--store", "s.db"]):
            with self.subTest(target[0]):
                lines = run("dedupe", *target, "--groups", "names").split(b"\n")[:-1]
                pairs = [line.split(b"\t") for line in lines if not line.startswith(b"group\t")]
                self.assertEqual([[from_line(p[4]), from_line(p[5])] for p in pairs], self.groups)
                groups = [line.split(b"\t") for line in lines if line.startswith(b"group\t")]
                self.assertEqual([[from_line(m) for m in g[3:]] for g in groups], self.groups)
                self.assertEqual([int(g[2]) for g in groups], [2] * len(self.groups))
                # The ids stay apart by blanks.
                ids = [line for line in run("dedupe", *target, "--groups").split(b"\n") if line.startswith(b"group\t")]
                self.assertTrue(all(re.fullmatch(rb"group\t\d+\t2\t\d+ \d+", line) for line in ids), ids)

    def test_dedupe_csv_and_json(self):
        rows = csv_rows(run("dedupe", "--store", "s.db", "--csv", "--groups"))
        self.assertEqual([[r[4], r[5]] for r in rows[1:]], self.groups)
        o = json.loads(run("dedupe", "--store", "s.db", "--json", "--groups"))
        self.assertEqual([[from_json(p, "name_a"), from_json(p, "name_b")] for p in o["pairs"]], self.groups)
        given = o["group_names_bytes"]
        self.assertEqual([[bytes.fromhex(h) if h is not None else n.encode() for n, h in zip(names, hexes)]
                          for names, hexes in zip(o["group_names"], given)], self.groups)

    def test_store_list(self):
        lines = run("store", "list", "s.db").split(b"\n")[:-1]
        self.assertEqual([from_line(line.split(b"\t", 1)[1]) for line in lines], self.names)
        self.assertEqual([r[1] for r in csv_rows(run("store", "list", "s.db", "--csv"))[1:]], self.names)
        o = json.loads(run("store", "list", "s.db", "--json"))
        self.assertEqual([from_json(r, "name") for r in o["records"]], self.names)
        for r, (name, _, js, bytes_) in zip(o["records"], self.rows):
            self.assertEqual((r["name"], r.get("name_bytes")), (json.loads(js), bytes_), name)

    def test_store_audit(self):
        # The name is the last field of a line, and under "name" (+ "name_bytes") in JSON.
        lines = run("store", "audit", "s.db").split(b"\n")[:-1]
        self.assertEqual([from_line(line.split(b"\t", 9)[9]) for line in lines], self.names)
        o = json.loads(run("store", "audit", "s.db", "--json"))
        self.assertEqual([from_json(e, "name") for e in o["entries"]], self.names)
        for e, (name, _, js, bytes_) in zip(o["entries"], self.rows):
            self.assertEqual((e["name"], e.get("name_bytes")), (json.loads(js), bytes_), name)

    def test_search_and_score(self):
        o = json.loads(run("search", "--probes", "g.vq", "--store", "s.db", "--json"))
        self.assertEqual([from_json(r, "probe") for r in o["results"]], self.names)
        for k, r in enumerate(o["results"]):
            found = [from_json(m, "name") for s in r["shards"] for m in s["matches"]]
            self.assertEqual(found, self.groups[k // 2], self.names[k])
        o = json.loads(run("search", "--probe", "g.vq", "--probe-index", "20", "--gallery", "g.vq", "--json"))
        self.assertEqual((from_json(o, "probe"), [from_json(m, "name") for m in o["matches"]]),
                         (self.names[20], self.groups[10]))
        o = json.loads(run("score", "--probe", "g.vq", "--store", "s.db", "--json"))
        self.assertEqual([from_json(r, "name") for r in o["scores"]], self.names)


def main():
    global PROGRAM, WORK
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    PROGRAM, WORK = os.path.abspath(sys.argv.pop(1)), os.path.abspath(sys.argv.pop(1))
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    return 0 if unittest.main(exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
