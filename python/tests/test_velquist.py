"""The Python binding: records from minutiae and back, interchange records
built here byte by byte, the search and its statuses, scores and pre-scores.
Real records are read from $VELQUIST_DATA when it is set and present."""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import warnings
import zipfile

import velquist
from velquist import Minutia, Status

# Eleven minutiae spread over 150 x 160 units: a finger that matches itself.
FINGER = [(100, 100, 0, 1), (140, 110, 30, 2), (180, 95, 60, 1), (120, 150, 90, 2), (165, 160, 120, 1),
          (200, 140, 150, 2), (110, 200, 180, 1), (150, 210, 210, 2), (195, 205, 20, 1), (130, 250, 50, 2),
          (175, 255, 80, 1)]
OTHER = [(300, 300, 10, 1), (330, 390, 100, 2), (420, 310, 200, 1), (350, 450, 5, 2), (460, 420, 77, 1),
         (390, 330, 160, 2)]


def shifted(minutiae, dx, dy):
    return [(x + dx, y + dy, d, k) for x, y, d, k in minutiae]


def iso_record(minutiae, resolution=197, views=1):
    """An ISO/IEC 19794-2:2005 record: (type, x, y, angle, quality) per minutia."""
    body = b""
    for _ in range(views):
        body += bytes([1, 0, 80, len(minutiae)])
        for t, x, y, a, q in minutiae:
            body += struct.pack(">HHBB", t << 14 | x, y, a, q)
        body += b"\0\0"
    header = b"FMR\0 20\0" + struct.pack(">IHHHHHBB", 24 + len(body), 0, 300, 400, resolution, resolution, views, 0)
    return header + body


def ansi_record(minutiae):
    body = bytes([1, 0, 80, len(minutiae)])
    for t, x, y, a, q in minutiae:
        body += struct.pack(">HHBB", t << 14 | x, y, a, q)
    body += b"\0\0"
    header = b"FMR\0 20\0" + struct.pack(">HIHHHHHBB", 26 + len(body), 0x00330001, 0, 300, 400, 197, 197, 1, 0)
    return header + body


class Records(unittest.TestCase):
    def test_minutiae_round_trip(self):
        minutiae = [Minutia(-256, 767, 239, 2, 4095), Minutia(767, -256, 0, 1, 0)] + [Minutia(*m) for m in FINGER[:8]]
        record = velquist.record_from_minutiae(minutiae)
        self.assertEqual(len(record), velquist.RECORD_BYTES)
        self.assertEqual(velquist.decode_record(record), minutiae)
        self.assertEqual(record[3], 10)   # the count byte

    def test_invalid_minutiae_say_why(self):
        cases = [
            ("five", FINGER[:5], "fewer than 6"),
            ("sixty-one", [(j, 0, 0, 1) for j in range(61)], "more than 60"),
            ("kind", FINGER[:5] + [(1, 2, 3, 0)], "minutia 5: kind 0"),
            ("x", [(768, 0, 0, 1)] + FINGER[:5], "minutia 0: x 768"),
            ("direction", FINGER[:5] + [(1, 2, 240, 1)], "minutia 5: direction 240"),
            ("feature", FINGER[:5] + [(1, 2, 3, 1, 4096)], "minutia 5: feature word 4096"),
            ("huge", FINGER[:5] + [(1 << 40, 2, 3, 1)], "minutia 5"),
        ]
        for name, minutiae, says in cases:
            with self.subTest(name):
                with self.assertRaises(velquist.InputError) as caught:
                    velquist.record_from_minutiae(minutiae)
                self.assertIn(says, str(caught.exception))

    def test_malformed_record(self):
        record = bytearray(velquist.record_from_minutiae(FINGER))
        record[3] = 61
        with self.assertRaises(velquist.InputError) as caught:
            velquist.decode_record(bytes(record))
        self.assertIn("minutia count 61 is outside 6..60", str(caught.exception))


class Interchange(unittest.TestCase):
    def test_iso_positions_and_directions(self):
        # Angles 0, 64 (a quarter turn counter-clockwise: up the image, -y) and
        # 192 (down, +y) become record directions 0, 180 and 60.
        raw = [(1, 10 * j + 20, 30 + 7 * j, [0, 64, 192][j % 3], 50) for j in range(8)]
        records = velquist.convert(iso_record(raw), source="mem.iso")
        self.assertEqual(len(records), 1)
        got = velquist.decode_record(records[0])
        self.assertEqual([(m.x, m.y) for m in got], [(r[1], r[2]) for r in raw])
        self.assertEqual([m.direction for m in got], [[0, 180, 60][j % 3] for j in range(8)])

    def test_iso_resolution_and_views(self):
        raw = [(2, 40 * j, 20 * j, 0, 50) for j in range(1, 9)]
        records = velquist.convert(iso_record(raw, resolution=394, views=2))
        self.assertEqual(len(records), 2)
        self.assertEqual([(m.x, m.y) for m in velquist.decode_record(records[1])],
                         [(20 * j, 10 * j) for j in range(1, 9)])

    def test_ansi_from_file(self):
        raw = [(1, 20 + 15 * j, 40 + 9 * j, 45, 10) for j in range(7)]   # 90 degrees: straight up
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "f.ansi")
            with open(path, "wb") as f:
                f.write(ansi_record(raw))
            records = velquist.read_ansi(path)
        self.assertEqual({m.direction for m in velquist.decode_record(records[0])}, {180})

    def test_other_type_is_a_note(self):
        raw = [(0, 20 + 15 * j, 40 + 9 * j, 0, 10) for j in range(7)]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            records = velquist.convert(iso_record(raw), source="o.iso")
        self.assertTrue(any("o.iso: 7 minutiae were of type \"other\", kept as kind 1" in str(w.message) for w in caught))
        self.assertEqual({m.kind for m in velquist.decode_record(records[0])}, {1})

    def test_bad_inputs_name_the_source(self):
        good = iso_record([(1, 20 + 15 * j, 40, 0, 10) for j in range(7)])
        cases = [
            ("truncated", good[:-3], "iso", "truncated"),
            ("oversized", good + b"\0", "iso", "oversized"),
            ("magic", b"FMX" + good[3:], "iso", "not a finger minutiae record"),
            ("no view", good[:22] + b"\0" + good[23:24], "iso", "truncated"),
            ("text", b"1 2 3\n", "text", "line 1: expected"),
            ("empty", b"", "auto", "bad.x: the file is empty"),
            ("iso as ansi", good, "ansi", "; it reads as ISO 19794-2: try --format iso"),
            ("ansi as iso", ansi_record([(1, 20 + 15 * j, 40, 0, 10) for j in range(7)]), "iso",
             "; it reads as ANSI/INCITS 378: try --format ansi"),
        ]
        for name, data, fmt, says in cases:
            with self.subTest(name):
                with self.assertRaises(velquist.InputError) as caught:
                    velquist.convert(data, fmt, source="bad.x")
                self.assertTrue(str(caught.exception).startswith("bad.x: "), str(caught.exception))
                self.assertIn(says, str(caught.exception))
        with self.assertRaises(velquist.InputError) as caught:
            velquist.read_file("/nonexistent/p.iso")
        self.assertIn("/nonexistent/p.iso: cannot open", str(caught.exception))
        with self.assertRaises(velquist.BadArgument):
            velquist.convert(good, "jpeg")


class Search(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.probe = velquist.record_from_minutiae(FINGER)
        cls.copy = velquist.record_from_minutiae(shifted(FINGER, 25, -15))
        cls.other = velquist.record_from_minutiae(OTHER)

    def test_finds_the_duplicates(self):
        gallery = [self.other, self.copy, self.other, self.probe]
        result = velquist.search(self.probe, gallery, level=0)
        self.assertEqual(result.status, Status.OK)
        self.assertEqual(result.positions, [1, 3])
        # Scores agree: the matches are exactly the scores above the threshold.
        s = velquist.scores(self.probe, gallery)
        self.assertEqual([k for k, v in enumerate(s) if min(v, 2047) > velquist.THRESHOLDS[0]], [1, 3])
        self.assertEqual(velquist.search(self.probe, b"".join(gallery), 0).positions, [1, 3])

    def test_result_limit(self):
        result = velquist.search(self.probe, [self.probe] * 250, level=7)
        self.assertEqual(result.status, Status.RESULT_LIMIT)
        self.assertEqual(result.positions, list(range(200)))

    def test_error_statuses_raise(self):
        with self.assertRaises(velquist.BadArgument) as caught:
            velquist.search(self.probe, [self.probe], level=8)
        self.assertEqual(caught.exception.status, Status.BAD_ARGUMENT)
        with self.assertRaises(velquist.BadArgument):
            velquist.search(self.probe, [self.probe], level=-1)
        with self.assertRaises(velquist.BadArgument):
            velquist.search(self.probe, b"", level=3)
        with self.assertRaises(velquist.BadArgument):
            velquist.search(self.probe[:100], [self.probe])
        malformed = bytes(512)
        with self.assertRaises(velquist.ProbeUndecodable) as caught:
            velquist.search(malformed, bytes(512) * 30000)
        self.assertEqual(caught.exception.status, Status.PROBE_UNDECODABLE)
        # Below 30,000 the search finds nothing, which is no answer: the
        # reason is raised, in the program's words.
        for threads in (0, 1):
            with self.assertRaises(velquist.ProbeMalformed) as caught:
                velquist.search(malformed, [self.probe], threads=threads)
            self.assertEqual(caught.exception.status, Status.OK)
            self.assertEqual(caught.exception.reason, "minutia count 0 is outside 6..60")
            self.assertIn("malformed probe: minutia count 0 is outside 6..60; it scores 0", str(caught.exception))

    def test_matches_carry_their_capped_scores(self):
        gallery = [self.other, self.copy, self.other, self.probe]
        raw = velquist.scores(self.probe, gallery)
        for result in (velquist.search(self.probe, gallery, level=0), velquist.Gallery(gallery).search(self.probe, 0)):
            self.assertEqual(result.positions, [1, 3])
            self.assertEqual(result.scores, [min(raw[1], 2047), min(raw[3], 2047)])
            self.assertEqual(result.scores[1], 2047)   # the probe itself, capped
            status, positions = result                  # still the pair it was
            self.assertEqual((status, positions), (Status.OK, [1, 3]))
        self.assertEqual(velquist.search(self.probe, [self.other]).scores, [])

    def test_threads_and_prepared_gallery_give_the_same_results(self):
        gallery = [self.other, self.copy, bytes(512), self.probe] * 120 + [self.copy]
        statuses = set()
        for level in (0, 7):
            want = velquist.search(self.probe, gallery, level)
            statuses.add(want.status)
            for threads in (0, 2, 3):
                self.assertEqual(velquist.search(self.probe, gallery, level, threads=threads), want)
            with velquist.Gallery(gallery, threads=2) as prepared:
                self.assertEqual(len(prepared), len(gallery))
                for threads in (0, 1, 3):
                    self.assertEqual(prepared.search(self.probe, level, threads=threads), want)
        self.assertIn(Status.RESULT_LIMIT, statuses)
        with velquist.Gallery(gallery) as prepared:
            with self.assertRaises(velquist.ProbeMalformed):
                prepared.search(bytes(512))
            with self.assertRaises(velquist.BadArgument):
                prepared.search(self.probe, level=8)
            with self.assertRaises(velquist.BadArgument):
                prepared.search(self.probe, threads=-1)
        with self.assertRaises(velquist.BadArgument):
            prepared.search(self.probe)   # closed
        with self.assertRaises(velquist.BadArgument):
            velquist.Gallery(b"")
        with self.assertRaises(velquist.BadArgument):
            velquist.search(self.probe, gallery, threads=-2)
        with self.assertRaises(velquist.ProbeUndecodable):
            velquist.Gallery(bytes(512) * 30000).search(bytes(512))

    def test_prescores(self):
        s = velquist.prescores(self.probe, [self.probe, self.other])
        self.assertEqual(len(s), 2)
        self.assertEqual(s[0] % 144, 0)   # every stored descriptor matches itself exactly
        self.assertGreater(s[0], s[1])
        with self.assertRaises(velquist.ProbeUndecodable):
            velquist.prescores(bytes(512), [self.probe])


class Names(unittest.TestCase):
    """The program's escapes of a name on one line, through the library, on
    the table of names the C++ tests read too."""

    @staticmethod
    def cases():
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "name_cases.tsv")
        with open(path, "rb") as f:
            rows = [r.split(b"\t") for r in f.read().split(b"\n") if r and not r.startswith(b"#")]
        return [(bytes.fromhex(h.decode()), line, js, hex_, what.decode()) for h, line, js, hex_, what in rows]

    def test_table_of_names(self):
        cases = self.cases()
        self.assertGreaterEqual(len(cases), 20)
        for name, line, js, hex_, what in cases:
            with self.subTest(what):
                self.assertEqual(velquist.name_line(name), line)
                self.assertEqual(velquist.name_from_line(line), name)
                # str in, str out: bytes not of UTF-8 as os.fsdecode gives them.
                as_str = name.decode("utf-8", "surrogateescape")
                self.assertEqual(velquist.name_line(as_str), line.decode())
                self.assertEqual(velquist.name_from_line(line.decode()), as_str)
                self.assertEqual(velquist._name_text(name, velquist._NAME_JSON), js)
                self.assertEqual(velquist._name_text(name, velquist._NAME_JSON_BYTES), hex_)
                # The JSON form is JSON; with its companion the name reads back exactly.
                read = json.loads(js.decode())
                self.assertEqual(bytes.fromhex(hex_.decode()) if hex_ else read.encode("utf-8"), name)
                try:
                    self.assertEqual(read, name.decode("utf-8"))
                except UnicodeDecodeError:
                    self.assertIn("\\x", read)
        self.assertEqual(velquist.name_from_line("C:\\data\\a.iso"), "C:\\data\\a.iso")   # an older line
        with self.assertRaises(velquist.BadArgument):
            velquist.name_line(7)


class Version(unittest.TestCase):
    def test_binding_and_library_agree(self):
        self.assertRegex(velquist.version(), r"^\d+\.\d+\.\d+$")
        self.assertEqual(velquist.version(), velquist.__version__)


PACKAGE = os.path.dirname(os.path.abspath(velquist.__file__))
LIBRARY_FILES = {base: "lib%s.so" % base for base in ("velquist", "velquist_enrol", "velquist_gallery")}
# Imports the package and opens a store (which loads the store's library),
# then prints where each library came from.
WHERE_FROM = ("import json, os, tempfile, velquist\n"
              "with tempfile.TemporaryDirectory() as d:\n"
              "    velquist.Store(os.path.join(d, 's.db'), say=None).close()\n"
              "print(json.dumps(velquist.LIBRARIES))")


@unittest.skipUnless(sys.platform.startswith("linux"), "the layouts below are of Linux library names")
class Loading(unittest.TestCase):
    """The package imported in a fresh interpreter from a made-up tree, with
    none of the VELQUIST_* variables unless a case sets them."""

    def setUp(self):
        velquist.store._lib.lib()   # the store's library too
        if not all(os.path.isabs(p) for p in velquist.LIBRARIES.values()):
            self.skipTest("the libraries came from the system's loader: nothing to copy")
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        shutil.copytree(PACKAGE, os.path.join(self.root, "python", "velquist"),
                        ignore=shutil.ignore_patterns("__pycache__", "_installed.py"))
        shutil.copy(os.path.join(PACKAGE, "..", "pyproject.toml"), os.path.join(self.root, "python"))

    def libraries_in(self, *folder):
        path = os.path.join(self.root, *folder)
        os.makedirs(path, exist_ok=True)
        for base, name in LIBRARY_FILES.items():
            shutil.copy(velquist.LIBRARIES[base], os.path.join(path, name))
        return path

    def run_import(self, env=None):
        clean = {k: v for k, v in os.environ.items() if not k.startswith("VELQUIST_")}
        clean.update(env or {}, PYTHONPATH=os.path.join(self.root, "python"), PYTHONDONTWRITEBYTECODE="1")
        return subprocess.run([sys.executable, "-c", WHERE_FROM], cwd=self.root, env=clean, capture_output=True,
                              text=True)

    def test_where_the_libraries_are_found(self):
        # (case, folders holding a copy, environment, installed: the package
        # as cmake --install leaves it, the folder that must win)
        cases = [
            ("the build folder next to the package", ["build"], {}, False, "build"),
            ("the build-demo folder of the README's first command", ["build-demo"], {}, False, "build-demo"),
            ("the store's library beside the libraries named", ["build", "elsewhere"],
             {"VELQUIST_LIBRARY": os.path.join("elsewhere", "libvelquist.so"),
              "VELQUIST_ENROL_LIBRARY": os.path.join("elsewhere", "libvelquist_enrol.so")}, False, "elsewhere"),
            ("VELQUIST_LIBRARY_DIR before the build folder", ["build", "elsewhere"],
             {"VELQUIST_LIBRARY_DIR": "elsewhere"}, False, "elsewhere"),
            ("a VELQUIST_LIBRARY_DIR without them: on to the build folder", ["build"],
             {"VELQUIST_LIBRARY_DIR": "empty"}, False, "build"),
            ("the installation's folder, and no build folder outside a source tree", ["build", "prefix-lib"], {},
             True, "prefix-lib"),
        ]
        package = os.path.join(self.root, "python", "velquist")
        for case, folders, env, installed, winner in cases:
            with self.subTest(case):
                for name in ("build", "build-demo", "elsewhere", "prefix-lib"):
                    shutil.rmtree(os.path.join(self.root, name), ignore_errors=True)
                for folder in folders:
                    self.libraries_in(folder)
                for name in ("_installed.py", os.path.join("..", "pyproject.toml")):
                    if os.path.exists(os.path.join(package, name)):
                        os.remove(os.path.join(package, name))
                if installed:
                    with open(os.path.join(package, "_installed.py"), "w") as f:
                        f.write('LIBRARY_DIR = "../../prefix-lib"\n')
                else:
                    shutil.copy(os.path.join(PACKAGE, "..", "pyproject.toml"), os.path.join(package, ".."))
                done = self.run_import(env)
                self.assertEqual(done.returncode, 0, done.stderr)
                got = json.loads(done.stdout)
                expected = os.path.realpath(os.path.join(self.root, winner))
                for base, name in LIBRARY_FILES.items():
                    self.assertEqual(os.path.realpath(got[base]), os.path.join(expected, name))

    def test_nowhere_lists_every_place_looked_in(self):
        done = self.run_import()
        if done.returncode == 0:
            self.skipTest("the system's loader finds an installed copy: %s" % done.stdout.strip())
        build = os.path.join(self.root, "build")
        for says in ["cannot load libvelquist; looked in:", "$VELQUIST_LIBRARY: not set",
                     "$VELQUIST_LIBRARY_DIR: not set",
                     "%s (the build folder next to the package): no libvelquist.so or libvelquist.so.0 there" % build,
                     "libvelquist.so by the system's loader", "set VELQUIST_LIBRARY_DIR"]:
            self.assertIn(says, done.stderr)

    def test_the_readme_command_in_this_source_tree(self):
        # PYTHONPATH=python python3 -c "import velquist" from the repository
        # root after the README's build, nothing else set: the libraries of build/.
        root = os.path.dirname(os.path.dirname(PACKAGE))
        build = os.path.realpath(os.path.join(root, "build"))
        if any(os.path.dirname(os.path.realpath(p)) != build for p in velquist.LIBRARIES.values()):
            self.skipTest("the libraries under test are not those of %s, the README's build" % build)
        clean = {k: v for k, v in os.environ.items() if not k.startswith(("VELQUIST_", "PYTHON"))}
        clean.update(PYTHONPATH="python", PYTHONDONTWRITEBYTECODE="1")
        done = subprocess.run([sys.executable, "-c", WHERE_FROM], cwd=root, env=clean, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        got = json.loads(done.stdout)
        for base, name in LIBRARY_FILES.items():
            self.assertEqual((os.path.realpath(os.path.dirname(got[base])), os.path.basename(got[base])), (build, name))

    def test_a_named_library_that_fails_is_no_fallback(self):
        self.libraries_in("build")
        done = self.run_import({"VELQUIST_LIBRARY": os.path.join(self.root, "missing.so")})
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("cannot load libvelquist from $VELQUIST_LIBRARY: ", done.stderr)
        self.assertIn("missing.so", done.stderr)


def with_pip():
    """An interpreter that has pip, all that python/build_backend.py needs."""
    for python in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        if os.path.exists(python) and subprocess.run([python, "-c", "import pip"], capture_output=True).returncode == 0:
            return python
    return None


class Wheel(unittest.TestCase):
    """pip builds the binding's wheel as pip install ./python does (in an
    isolated build environment, with the backend beside pyproject.toml)
    with nothing downloaded; the wheel installs and imports."""

    def test_build_install_import(self):
        builder = with_pip()
        if builder is None:
            self.skipTest("no interpreter with pip (Debian: python3-pip)")
        if not os.path.isabs(velquist.LIBRARIES["velquist"]):
            self.skipTest("the libraries came from the system's loader")
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        source = os.path.join(root, "python")   # a copy: nothing is left in the source folder
        shutil.copytree(PACKAGE, os.path.join(source, "velquist"), ignore=shutil.ignore_patterns("__pycache__"))
        for name in ("pyproject.toml", "build_backend.py"):
            shutil.copy(os.path.join(PACKAGE, "..", name), source)
        # What cmake --install writes for its own layout stays out of the wheel.
        with open(os.path.join(source, "velquist", "_installed.py"), "w") as f:
            f.write('LIBRARY_DIR = "../nowhere"\n')
        shipped = sorted(os.path.relpath(os.path.join(d, f), source).replace(os.sep, "/")
                         for d, _, files in os.walk(os.path.join(source, "velquist")) for f in files
                         if f.endswith((".py", ".sql")) and f != "_installed.py")
        self.assertIn("velquist/store_schema.sql", shipped)
        # No index, no links, no configuration: whatever would be downloaded fails the build.
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "VELQUIST_"))}
        env.update(PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1", PYTHONDONTWRITEBYTECODE="1")
        pip = [builder, "-m", "pip", "--disable-pip-version-check", "--no-cache-dir"]
        out = os.path.join(root, "dist")
        done = subprocess.run(pip + ["wheel", "--no-deps", "-w", out, source], env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        name = "velquist-%s-py3-none-any.whl" % velquist.__version__
        self.assertEqual(os.listdir(out), [name])
        info = "velquist-%s.dist-info/" % velquist.__version__
        with zipfile.ZipFile(os.path.join(out, name)) as z:
            self.assertEqual(sorted(z.namelist()), sorted(shipped + [info + f for f in ("METADATA", "WHEEL", "RECORD")]))
            metadata = z.read(info + "METADATA").decode()
        for line in ("Version: " + velquist.__version__, "License: Apache-2.0", "Requires-Python: >=3.8",
                     'Requires-Dist: distributed; extra == "distributed"'):
            self.assertIn("\n%s\n" % line, metadata)

        site = os.path.join(root, "site")
        done = subprocess.run(pip + ["install", "--no-deps", "--target", site, os.path.join(out, name)],
                              env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        env.update(PYTHONPATH=site, VELQUIST_LIBRARY_DIR=os.path.dirname(velquist.LIBRARIES["velquist"]))
        done = subprocess.run([sys.executable, "-c", "import velquist, velquist.store; "
                               "print(velquist.__file__, velquist.version())"],
                              cwd=root, env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), [os.path.join(site, "velquist", "__init__.py"), velquist.__version__])

    def test_the_backend_reads_pyproject_as_tomllib_does(self):
        try:
            import tomllib
        except ImportError:
            self.skipTest("no tomllib before Python 3.11")
        sys.path.insert(0, os.path.join(PACKAGE, ".."))
        self.addCleanup(sys.path.remove, sys.path[0])
        import build_backend
        with open(os.path.join(PACKAGE, "..", "pyproject.toml"), encoding="utf-8") as f:
            cases = [f.read()]
        cases += [
            'a = "x # not a comment" # a comment\nb = \'C:\\path\'\n',
            'e = "tab\\t quote\\" back\\\\ \\u00e9"\n',
            'list = [\n  "one", # first\n  "two",\n]\nempty = []\nn = -12\nyes = true\n',
            '[t]\nin = {text = "x", n = 1}\n[t.sub]\n"quoted key" = "v"\ndotted.key = "w"\n',
        ]
        for text in cases:
            with self.subTest(text=text[:40]):
                self.assertEqual(build_backend.read_toml(text), tomllib.loads(text))
        with self.assertRaises(build_backend.BuildError):
            build_backend.read_toml('[[many]]\nx = 1\n')


@unittest.skipUnless(os.path.isfile(os.path.join(os.environ.get("VELQUIST_DATA", ""), "fvc2002/DB1_B/101_1.iso")),
                     "no real records at $VELQUIST_DATA/fvc2002")
class RealRecords(unittest.TestCase):
    def test_impressions_of_one_finger(self):
        folder = os.path.join(os.environ["VELQUIST_DATA"], "fvc2002", "DB2_B")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            gallery = [velquist.read_iso(os.path.join(folder, "%d_%d.iso" % (f, i)))[0]
                       for f in range(101, 111) for i in range(1, 9)]
        result = velquist.search(gallery[16], gallery, level=3)   # finger 103, impression 1
        self.assertTrue(all(16 <= k < 24 for k in result.positions), result.positions)
        self.assertGreaterEqual(len(result.positions), 5)


if __name__ == "__main__":
    unittest.main()
