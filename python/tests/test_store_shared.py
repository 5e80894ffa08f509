"""The store's behaviour that the program and velquist.Store share, one table
of cases run through both front ends: each case drives a store with one of
them and reads the outcome back with the program (store info, list, check),
so both must leave the same file behind and say the same of it. The program
is $VELQUIST_PROGRAM; without it these tests are skipped."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import velquist

PROGRAM = os.environ.get("VELQUIST_PROGRAM", "")
# What a store's dedupe says of its run, in the same words from both front ends.
RUN_NOTES = re.compile(r"added since the last finished dedupe|resuming the|is replaced|records no run to resume|"
                       r"ended before it finished")


def run(*args, expect=(0,)):
    done = subprocess.run([PROGRAM] + [os.fsencode(a) if isinstance(a, str) else a for a in args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode not in expect:
        raise AssertionError("exit %d, expected %s: %r\n%s" % (done.returncode, expect, args, done.stderr.decode()))
    return done


def _line_name(text: bytes) -> bytes:
    return velquist.name_from_line(text)


class ProgramEnd:
    """The store driven by the velquist program."""
    name = "program"

    def __init__(self, work):
        self.work = work

    def add(self, path, records, names):
        gallery = os.path.join(self.work, "add-%d.vq" % len(os.listdir(self.work)))
        with open(gallery, "wb") as f:
            f.write(b"".join(records))
        with open(gallery + ".names", "wb") as f:
            f.write(b"".join(velquist.name_line(n) + b"\n" for n in names))
        run("store", "add", path, gallery)

    def remove(self, path, names):
        run("store", "remove", path, *names)

    def dedupe(self, path, level, new=False, both_ways=False):
        args = ["dedupe", "--store", path, "--level", str(level), "--json", "--groups", "names"]
        args += ["--new"] if new else []
        args += ["--both-ways"] if both_ways else []
        done = run(*args)
        doc = json.loads(done.stdout)
        pairs = [(p["a"], p["b"], p["score_ab"], p["score_ba"]) for p in doc["pairs"]]
        notes = [line[len("velquist dedupe: "):] for line in done.stderr.decode().splitlines()
                 if RUN_NOTES.search(line)]
        return pairs, doc["groups"], notes

    def check(self, path):
        done = run("store", "check", path, expect=(0, 1))
        lines = done.stdout.decode("utf-8", "surrogateescape").splitlines()
        damaged, section = [], None
        for line in lines:
            if line.startswith("records: "):
                section = "records"
            elif not line.startswith("  "):
                section = None
            elif section == "records":
                m = re.match(r"  (?:record (\d+)(?: \(.*\))?|ids (\d+)\.\.(\d+)): (.*)$", line)
                first = int(m.group(1) or m.group(2))
                damaged.append((first, int(m.group(1) or m.group(3)), m.group(4)))
        return "sound: every check holds" in lines, damaged

    def salvage(self, path, to):
        done = run("store", "salvage", path, to, expect=(0, 1))
        text = done.stderr.decode("utf-8", "surrogateescape")
        copied = int(re.search(r"salvage: (\d+) records? copied", text).group(1))
        left = [int(m.group(1) or m.group(2)) for m in re.finditer(r"not copied: (?:record (\d+)|ids (\d+)\.\.)", text)]
        return copied, left


class PythonEnd:
    """The same through velquist.Store."""
    name = "python"

    def __init__(self, work):
        self.work = work

    def add(self, path, records, names):
        with velquist.Store(path, say=None) as s:
            s.add(records, names)

    def remove(self, path, names):
        with velquist.Store(path, say=None) as s:
            s.remove(names)

    def dedupe(self, path, level, new=False, both_ways=False):
        said = []
        with velquist.Store(path, say=said.append) as s:
            result = s.dedupe(level, new=new, both_ways=both_ways)
        return [tuple(p) for p in result.pairs], result.groups, [n for n in said if RUN_NOTES.search(n)]

    def check(self, path):
        c = velquist.check_store(path)
        return c.sound, [(p.first_id, p.last_id, p.what) for p in c.damaged]

    def salvage(self, path, to):
        result = velquist.salvage_store(path, to)
        return result.copied, [p.first_id for p in result.left_out]


def info(path):
    """The lines of velquist store info that say what the dedupes recorded."""
    out = run("store", "info", path).stdout.decode()
    return [line for line in out.splitlines() if line.startswith(("dedupe:", "deduped through:", "generation:"))]


def listed(path):
    """(id, name bytes) of velquist store list."""
    out = run("store", "list", path).stdout
    return [(int(i), _line_name(n)) for i, n in (line.split(b"\t") for line in out.splitlines())]


@unittest.skipUnless(PROGRAM and os.path.isfile(PROGRAM), "no program at $VELQUIST_PROGRAM")
class SharedStoreBehaviour(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        gallery = os.path.join(cls.dir, "g.vq")
        run("synth", "-o", gallery, "--fingers", "12", "--impressions", "3", "--seed", "11", "--shuffle")
        with open(gallery, "rb") as f:
            data = f.read()
        cls.records = [data[k:k + 512] for k in range(0, len(data), 512)]
        with open(gallery + ".names", "rb") as f:
            cls.names = [_line_name(line) for line in f.read().splitlines()]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def each_end(self, case):
        """case(end, path) for both front ends on stores of their own; the
        two outcomes, which must be equal."""
        outcomes = []
        for make in (ProgramEnd, PythonEnd):
            work = tempfile.mkdtemp(dir=self.dir)
            end = make(work)
            outcomes.append(case(end, os.path.join(work, "s.db")))
        self.assertEqual(outcomes[0], outcomes[1])
        return outcomes[0]

    # A finished dedupe marks the store; a new dedupe begins after the mark
    # (and with both_ways finds the older records' pairs with the new ones).
    def test_dedupe_mark(self):
        def case(end, path):
            seen = []
            end.add(path, self.records[:24], self.names[:24])
            seen.append(info(path))
            seen.append(end.dedupe(path, 3))
            seen.append(info(path))
            end.add(path, self.records[24:], self.names[24:])
            seen.append(end.dedupe(path, 3, new=True))
            seen.append(info(path))
            seen.append(end.dedupe(path, 3, new=True))   # nothing new since
            seen.append(info(path))
            end.add(path, self.records[:3], [b"again-" + n for n in self.names[:3]])
            seen.append(end.dedupe(path, 2, new=True, both_ways=True))
            seen.append(info(path))
            return seen

        seen = self.each_end(case)
        self.assertEqual(seen[0][1:], ["dedupe: none recorded",
                                       "deduped through: none (no dedupe finished; dedupe --new searches every record)"])
        self.assertIn("deduped through: id 24 (dedupe --new searches the records after it)", seen[2])
        self.assertIn("deduped through: id %d (dedupe --new searches the records after it)" % len(self.records),
                      seen[4])
        self.assertTrue(seen[1][0] and seen[3][0] and seen[7][0])   # pairs found each time
        self.assertEqual(seen[3][2], ["%d records added since the last finished dedupe (ids above 24)"
                                      % (len(self.records) - 24)])
        self.assertEqual(seen[7][2], ["3 records added since the last finished dedupe (ids above %d), and the %d "
                                      "older records searched again against the shards that hold new records"
                                      % (len(self.records), len(self.records))])
        self.assertEqual(seen[5][0], [])
        self.assertTrue(all(max(p[0], p[1]) > 24 for p in seen[3][0]))

    # Names of any bytes (the table of names the other front ends' tests
    # read): added, listed, removed and reported back exactly.
    def test_names_with_bad_bytes(self):
        table = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "name_cases.tsv")
        with open(table, "rb") as f:
            rows = [r.split(b"\t") for r in f.read().split(b"\n") if r and not r.startswith(b"#")]
        odd = list(dict.fromkeys(bytes.fromhex(r[0].decode()) for r in rows if r[0]))
        self.assertIn(b"bad\xff", odd)
        self.assertIn(b"bad\\xff", odd)
        gone = [b"bad\xff", b"caf\xe9.iso"]   # removed by their bytes (a program's argument holds no 0 byte)
        records = (self.records * 2)[:len(odd)]

        def case(end, path):
            end.add(path, records, odd)
            before = listed(path)
            end.remove(path, gone)
            return before, listed(path)

        before, after = self.each_end(case)
        self.assertEqual([n for _, n in before], odd)
        self.assertEqual([n for _, n in after], [n for n in odd if n not in gone])
        # A str stands for its bytes, lone surrogates for the bytes not of UTF-8.
        path = os.path.join(self.dir, "str-names.db")
        with velquist.Store(path, say=None) as s:
            s.add(self.records[:2], [os.fsdecode(b"bad\xff"), b"plain"])
            self.assertEqual(s.names(), ["bad\udcff", "plain"])
            with self.assertRaises(velquist.InputError) as caught:
                s.add(self.records[2:3], [b"bad\xff"])
            self.assertIn("bad\\xff: the name is taken", str(caught.exception))
            s.remove([b"bad\xff"])
            self.assertEqual(s.names(), ["plain"])
            with self.assertRaises(velquist.BadArgument):
                s.add(self.records[2:3], ["\ud800"])   # a surrogate that stands for no byte

    def damaged_copy(self, path):
        """A store of every record with record 6's bytes overwritten in the file."""
        with velquist.Store(path, say=None) as s:
            s.add(self.records, self.names)
        with open(path, "rb") as f:
            data = bytearray(f.read())
        at = data.find(self.names[5] + self.records[5][:32])
        self.assertGreater(at, 0)
        data[at + len(self.names[5]) + 300:at + len(self.names[5]) + 364] = b"\x5a" * 64
        with open(path, "wb") as f:
            f.write(data)

    # The check of a sound and of a damaged store, and the salvage of the
    # damaged one: the same findings, the same copy.
    def test_check_and_salvage(self):
        def case(end, path):
            end.add(path, self.records, self.names)
            sound = end.check(path)
            broken = path + ".damaged"
            self.damaged_copy(broken)
            damaged = end.check(broken)
            copy = path + ".salvaged"
            salvaged = end.salvage(broken, copy)
            return sound, damaged, salvaged, listed(copy), end.check(copy)

        sound, damaged, salvaged, copy, copy_check = self.each_end(case)
        self.assertEqual(sound, (True, []))
        self.assertEqual(damaged, (False, [(6, 6, "checksum does not match")]))
        self.assertEqual(salvaged, (len(self.records) - 1, [6]))
        self.assertEqual([i for i, _ in copy], [i for i in range(1, len(self.records) + 1) if i != 6])
        self.assertEqual(copy_check, (True, []))
        # A salvage never writes over a file.
        path = os.path.join(self.dir, "into-existing.db")
        self.damaged_copy(path)
        with self.assertRaises(velquist.InputError) as caught:
            velquist.salvage_store(path, path)
        self.assertIn("it exists: salvage writes a new store only", str(caught.exception))

    # A second dedupe of a store while one runs is refused; a resumed run
    # that does not fit the recorded one too.
    def test_one_dedupe_at_a_time_and_resume(self):
        path = os.path.join(self.dir, "busy.db")
        with velquist.Store(path, say=None) as s:
            s.add(self.records, self.names)
            refused = []

            def meanwhile(done, total):
                if not refused:
                    with velquist.Store(path, say=None) as other:
                        with self.assertRaises(velquist.StoreBusy) as caught:
                            other.dedupe(3)
                        refused.append(str(caught.exception))
                    refused.append(run("dedupe", "--store", path, expect=(2,)).stderr.decode())

            full = s.dedupe(3, progress=meanwhile)
            self.assertIn("is running", refused[0])
            self.assertIn("is running", refused[1])
            self.assertEqual(s.dedupe_state().kind, "full")
            self.assertTrue(s.dedupe_state().finished)
            # Nothing to resume after a finished run but the run itself: the same pairs.
            self.assertEqual(s.dedupe(resume=True).pairs, full.pairs)
            with self.assertRaises(velquist.DedupeRefused):
                s.dedupe(5, resume=True)
            self.assertEqual(s.dedupe(3).groups,
                             [[k + 1 for k in g] for g in velquist.dedupe(self.records, 3).groups])


if __name__ == "__main__":
    unittest.main()
