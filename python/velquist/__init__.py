"""Duplicate search over fingerprint template records, through ctypes.

Loads libvelquist (the search) and libvelquist_enrol (records, conversions,
scores). A library is loaded from the path in $VELQUIST_LIBRARY or
$VELQUIST_ENROL_LIBRARY when that is set; otherwise it is looked for in
$VELQUIST_LIBRARY_DIR, then in the build folder next to the package (build/
of the source tree, when the package is in its source tree), then in the
library folder of the installation this package belongs to, then by the
system's loader. When it is
nowhere, the ImportError lists every place looked in. ``LIBRARIES`` says
where each was loaded from.

    import velquist
    probe = velquist.read_file("probe.iso")[0]
    gallery = velquist.read_file("gallery.vq")        # records, back to back
    result = velquist.search(probe, gallery, level=3)
    for position in result.positions: ...
    pairs = velquist.dedupe(gallery, level=3).pairs     # every duplicate pair
    with velquist.Store("gallery.db") as store:          # the store of 'velquist store'
        store.add(records, names)

    prepared = velquist.Gallery(gallery)               # for many searches of one gallery
    result = prepared.search(probe, level=3)           # the same result, faster

A record is 512 bytes (``bytes``); a gallery is a list of records or their
concatenation. Statuses of the search are the ``Status`` enum; the error
statuses raise ``BadArgument`` or ``NoMemory``, and a malformed probe raises
``ProbeMalformed`` with the reason (``ProbeUndecodable``, its kind for status
-5, from 30,000 records on), as the program refuses one. A bad input (file,
bytes or minutiae) raises ``InputError`` with the reason, the source named
first. ``threads`` is 0, every core, by default everywhere, as in the
program. ``name_line`` and ``name_from_line`` are the program's escapes of a
name on one line (.names files, text output).
"""

import ctypes
import enum
import os
import sys
import warnings
from typing import Iterable, List, NamedTuple, Sequence, Union

__all__ = [
    "RECORD_BYTES", "MAX_RESULTS", "MAX_GALLERY", "THRESHOLDS", "Status", "Minutia", "SearchResult",
    "VelquistError", "BadArgument", "NoMemory", "ProbeUndecodable", "InputError", "LIBRARIES", "version",
    "search", "Gallery", "GALLERY_RECORD_BYTES", "scores", "prescores", "record_from_minutiae", "decode_record",
    "convert", "read_file", "read_iso", "read_ansi", "read_text", "dedupe", "Store", "DuplicatePair",
    "DedupeResult", "ShardResult", "StoredRecord", "StoreChanged", "ProbeMalformed", "name_line", "name_from_line",
]

# The project's version; the build stops when it differs from CMakeLists.txt's.
__version__ = "0.1.0"

RECORD_BYTES = 512
MAX_RESULTS = 200
MAX_GALLERY = 100000
GALLERY_RECORD_BYTES = 1094   # what a prepared Gallery keeps per record
THRESHOLDS = (140, 150, 165, 180, 195, 210, 225, 240)
_MESSAGE_BYTES = 1024
_FORMATS = {"auto": 0, "iso": 1, "ansi": 2, "text": 3, "records": 4}


class Status(enum.IntEnum):
    """Statuses of the search."""
    OK = 0                  # the scan ended with fewer than 200 matches
    BAD_ARGUMENT = -1       # gallery size outside 1..100,000 or level above 7
    NO_MEMORY = -2          # a per-call block could not be acquired
    RESULT_LIMIT = -4       # the 200th match was stored and the scan stopped
    PROBE_UNDECODABLE = -5  # gallery of 30,000 or more and a malformed probe


class VelquistError(Exception):
    """A status that is an error; ``status`` holds it."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class BadArgument(VelquistError):
    pass


class NoMemory(VelquistError):
    pass


class ProbeMalformed(VelquistError):
    """A malformed probe: it scores 0 against every record, so no search can
    find its duplicates. ``reason`` says what is wrong with it, as the
    program says; ``status`` is the search's (OK below 30,000 records)."""

    def __init__(self, status, message, reason=""):
        super().__init__(status, message)
        self.reason = reason


class ProbeUndecodable(ProbeMalformed):
    """A malformed probe with a gallery of 30,000 or more: status -5."""


class InputError(VelquistError):
    """A file, bytes or minutiae that make no record; the message says why."""


class Minutia(NamedTuple):
    """A minutia in the record's units: x, y in -256..767; direction 0..239
    (1.5 degrees a unit, 0 along +x, 60 along +y); kind 1 ridge ending or 2
    bifurcation; feature_word 0..4095."""
    x: int
    y: int
    direction: int
    kind: int
    feature_word: int = 0


class _SearchResultFields(NamedTuple):
    status: Status          # Status.OK or Status.RESULT_LIMIT
    positions: List[int]    # zero-based gallery positions, in the search's order


class SearchResult(_SearchResultFields):
    """The status and positions (a pair, compared as one) and ``scores``: the
    score of each match, capped at 2047 as the search caps it, in the order
    of ``positions`` (what velquist search prints beside each match)."""

    def __new__(cls, status, positions, scores=()):
        self = super().__new__(cls, status, positions)
        self.scores = list(scores)
        return self

    def __repr__(self):
        return "SearchResult(status=%r, positions=%r, scores=%r)" % (self.status, self.positions, self.scores)


class _CMinutia(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int32), ("y", ctypes.c_int32), ("direction", ctypes.c_int32),
                ("kind", ctypes.c_int32), ("feature_word", ctypes.c_int32)]


def _library_names(base):
    if os.name == "nt":
        return [base + ".dll"]
    if sys.platform == "darwin":
        return ["lib" + base + ".dylib"]
    return ["lib" + base + ".so", "lib" + base + ".so.0"]


def _library_folders():
    """The folders looked in, in order, each with the reason it is looked in."""
    here = os.path.dirname(os.path.abspath(__file__))
    folders = []
    if os.environ.get("VELQUIST_LIBRARY_DIR"):
        folders.append((os.environ["VELQUIST_LIBRARY_DIR"], "$VELQUIST_LIBRARY_DIR"))
    # In its source tree (python/pyproject.toml beside it) the package is
    # REPO/python/velquist, and the README's build is REPO/build.
    if os.path.isfile(os.path.join(here, "..", "pyproject.toml")):
        folders.append((os.path.normpath(os.path.join(here, "..", "..", "build")), "the build folder next to the package"))
    try:
        from . import _installed   # written by cmake --install: where the libraries went
    except ImportError:
        pass
    else:
        folders.append((os.path.normpath(os.path.join(here, _installed.LIBRARY_DIR)), "the installation's libraries"))
    return folders


def _load(env_file, base, stdcall=False):
    """The library, and where it was loaded from; ImportError naming every
    place looked in when it is nowhere."""
    loader = ctypes.WinDLL if (stdcall and os.name == "nt") else ctypes.CDLL
    path = os.environ.get(env_file)
    if path:   # named explicitly: that file or nothing
        try:
            return loader(path), os.path.abspath(path) if os.path.sep in path else path
        except OSError as e:
            raise ImportError("velquist: cannot load lib%s from $%s: %s" % (base, env_file, e)) from None
    names = _library_names(base)
    looked = ["$%s: not set" % env_file]
    if not os.environ.get("VELQUIST_LIBRARY_DIR"):
        looked.append("$VELQUIST_LIBRARY_DIR: not set")
    for folder, why in _library_folders():
        present = [os.path.join(folder, n) for n in names if os.path.exists(os.path.join(folder, n))]
        if not present:
            looked.append("%s (%s): no %s there" % (folder, why, " or ".join(names)))
        for candidate in present:
            try:
                return loader(candidate), os.path.abspath(candidate)
            except OSError as e:
                looked.append("%s (%s): %s" % (candidate, why, e))
    for name in names:
        try:
            return loader(name), name
        except OSError as e:
            looked.append("%s by the system's loader: %s" % (name, e))
    raise ImportError("velquist: cannot load lib%s; looked in:\n  %s\nBuild the libraries (cmake -S . -B build && "
                      "cmake --build build) or set VELQUIST_LIBRARY_DIR to their folder." % (base, "\n  ".join(looked)))


_search_lib, _search_path = _load("VELQUIST_LIBRARY", "velquist", stdcall=ctypes.sizeof(ctypes.c_void_p) == 4)
_enrol_lib, _enrol_path = _load("VELQUIST_ENROL_LIBRARY", "velquist_enrol")
# Where each library came from: a path, or a bare name that the system's loader found.
LIBRARIES = {"velquist": _search_path, "velquist_enrol": _enrol_path}

_i32 = ctypes.c_int32
_p_i32 = ctypes.POINTER(ctypes.c_int32)
_search_lib.Velquist.restype = _i32
_search_lib.Velquist.argtypes = [ctypes.c_void_p, ctypes.c_void_p, _i32, ctypes.c_uint32, _p_i32, _p_i32]
_enrol_lib.Velquist_Write_Record.restype = _i32
_enrol_lib.Velquist_Write_Record.argtypes = [ctypes.POINTER(_CMinutia), _i32, ctypes.c_void_p, ctypes.c_char_p, _i32]
_enrol_lib.Velquist_Decode_Record.restype = _i32
_enrol_lib.Velquist_Decode_Record.argtypes = [ctypes.c_void_p, ctypes.POINTER(_CMinutia), _p_i32, ctypes.c_char_p, _i32]
_enrol_lib.Velquist_Convert.restype = _i32
_enrol_lib.Velquist_Convert.argtypes = [ctypes.c_void_p, ctypes.c_int64, _i32, ctypes.c_char_p, ctypes.c_void_p, _i32,
                                        _p_i32, ctypes.c_char_p, _i32]
_enrol_lib.Velquist_Convert_File.restype = _i32
_enrol_lib.Velquist_Convert_File.argtypes = [ctypes.c_char_p, _i32, ctypes.c_void_p, _i32, _p_i32, ctypes.c_char_p,
                                             _i32]
_enrol_lib.Velquist_Search_Parallel.restype = _i32
_enrol_lib.Velquist_Search_Parallel.argtypes = [ctypes.c_void_p, ctypes.c_void_p, _i32, ctypes.c_uint32, _p_i32, _p_i32,
                                                _i32]
_enrol_lib.Velquist_Gallery_Prepare.restype = _i32
_enrol_lib.Velquist_Gallery_Prepare.argtypes = [ctypes.c_void_p, _i32, _i32, ctypes.POINTER(ctypes.c_void_p)]
_enrol_lib.Velquist_Gallery_Search.restype = _i32
_enrol_lib.Velquist_Gallery_Search.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32, _p_i32, _p_i32, _i32]
_enrol_lib.Velquist_Gallery_Free.restype = None
_enrol_lib.Velquist_Gallery_Free.argtypes = [ctypes.c_void_p]
for _f in (_enrol_lib.Velquist_Scores, _enrol_lib.Velquist_PreScores):
    _f.restype = _i32
    _f.argtypes = [ctypes.c_void_p, ctypes.c_void_p, _i32, _p_i32]

_i64 = ctypes.c_int64
_enrol_lib.Velquist_Name_Text.restype = _i32
_enrol_lib.Velquist_Name_Text.argtypes = [ctypes.c_char_p, _i64, _i32, ctypes.c_char_p, _i64, ctypes.POINTER(_i64)]
_enrol_lib.Velquist_Name_From_Line.restype = _i32
_enrol_lib.Velquist_Name_From_Line.argtypes = [ctypes.c_char_p, _i64, ctypes.c_char_p, _i64, ctypes.POINTER(_i64)]

_enrol_lib.velquist_version.restype = ctypes.c_char_p
_enrol_lib.velquist_version.argtypes = []

# The old short name of the enrolment library, which velquist.store still
# imports; it goes when the store imports _enrol_lib.
_e = _enrol_lib

_ENROL_OK, _ENROL_BAD_ARGUMENT, _ENROL_NO_MEMORY, _ENROL_BAD_INPUT = 0, -1, -2, -3
_ENROL_PROBE_UNDECODABLE, _ENROL_SHORT_BUFFER = -5, -6

Records = Union[bytes, bytearray, memoryview, Sequence[bytes]]


def version() -> str:
    """The version of the loaded libraries, as velquist_version() gives it."""
    return _enrol_lib.velquist_version().decode("ascii")


if version() != __version__:
    warnings.warn("velquist: this binding is version %s but %s is version %s" % (__version__, _enrol_path, version()),
                  stacklevel=2)


# The text forms of a name (velquist_enrol.h): one line, JSON, CSV.
_NAME_LINE, _NAME_JSON, _NAME_CSV = 0, 1, 2


def _name_text(name: bytes, form: int) -> bytes:
    """The form of a name's bytes, by the library: the program's own rule."""
    room = 6 * len(name) + 2
    out = ctypes.create_string_buffer(room)
    size = _i64(0)
    if _enrol_lib.Velquist_Name_Text(name, len(name), form, out, room, ctypes.byref(size)) != _ENROL_OK:
        raise NoMemory(Status.NO_MEMORY, "out of memory")
    return out.raw[:size.value]


def _name_bytes(name):
    """The bytes of a name given as str (its bytes not of UTF-8 as the lone
    surrogates of os.fsdecode) or as bytes."""
    if isinstance(name, str):
        return name.encode("utf-8", "surrogateescape")
    if isinstance(name, (bytes, bytearray, memoryview)):
        return bytes(name)
    raise BadArgument(Status.BAD_ARGUMENT, "a name is str or bytes, not %r" % (name,))


def _as_given(data: bytes, given):
    return data.decode("utf-8", "surrogateescape") if isinstance(given, str) else data


def name_line(name):
    """A name as one line of a .names file or of the program's text output:
    a backslash as \\\\, tab, line break and carriage return as \\t, \\n,
    \\r, every other control byte and every byte not part of valid UTF-8 as
    \\xHH. str in, str out (bytes not of UTF-8 as os.fsdecode gives them);
    bytes in, bytes out."""
    return _as_given(_name_text(_name_bytes(name), _NAME_LINE), name)


def name_from_line(line):
    """The name a line of a .names file holds: ``name_line`` undone. A line
    with a backslash that starts no escape (written by an older version,
    which kept names as they stood) is the name as it stands."""
    data = _name_bytes(line)
    out = ctypes.create_string_buffer(len(data) + 1)
    size = _i64(0)
    status = _enrol_lib.Velquist_Name_From_Line(data, len(data), out, len(data) + 1, ctypes.byref(size))
    if status not in (_ENROL_OK, _ENROL_BAD_INPUT):
        raise NoMemory(Status.NO_MEMORY, "out of memory")
    return _as_given(out.raw[:size.value], line)


def _record(probe) -> bytes:
    data = bytes(probe)
    if len(data) != RECORD_BYTES:
        raise BadArgument(Status.BAD_ARGUMENT, "a probe is one %d-byte record, not %d bytes" % (RECORD_BYTES, len(data)))
    return data


def _gallery(gallery: Records) -> bytes:
    if isinstance(gallery, (bytes, bytearray, memoryview)):
        data = bytes(gallery)
    else:
        parts = [bytes(r) for r in gallery]
        for k, r in enumerate(parts):
            if len(r) != RECORD_BYTES:
                raise BadArgument(Status.BAD_ARGUMENT, "gallery record %d has %d bytes, not %d" % (k, len(r), RECORD_BYTES))
        data = b"".join(parts)
    if len(data) % RECORD_BYTES:
        raise BadArgument(Status.BAD_ARGUMENT, "a gallery of %d bytes is not a whole number of records" % len(data))
    return data


def _enrol_error(status, message=b""):
    text = message.split(b"\0", 1)[0].decode("utf-8", "replace") if message else ""
    if status == _ENROL_BAD_INPUT:
        return InputError(status, text or "bad input")
    if status == _ENROL_NO_MEMORY:
        return NoMemory(Status.NO_MEMORY, "out of memory")
    if status == _ENROL_PROBE_UNDECODABLE:
        return ProbeUndecodable(Status.PROBE_UNDECODABLE, "the probe is malformed")
    return BadArgument(Status.BAD_ARGUMENT, text or "bad argument")


def _level(level) -> int:
    if not isinstance(level, int) or not 0 <= level <= 0xFFFFFFFF:
        return 0xFFFFFFFF   # passed on, so that the library says it is out of range
    return level


def _threads(threads) -> int:
    if not isinstance(threads, int) or threads < 0:
        raise BadArgument(Status.BAD_ARGUMENT, "threads %r: 0 (every core) or more" % (threads,))
    return min(threads, 0x7FFFFFFF)


_CEILING = 2047   # the search's cap of a score


def _malformed_reason(record: bytes) -> str:
    """Why a record is malformed, as the program says it; "" when it decodes."""
    out = (_CMinutia * 60)()
    count = _i32(0)
    message = ctypes.create_string_buffer(_MESSAGE_BYTES)
    if _enrol_lib.Velquist_Decode_Record(record, out, ctypes.byref(count), message, _MESSAGE_BYTES) == _ENROL_OK:
        return ""
    return message.value.decode("utf-8", "replace") or "malformed"


def _check_probe(probe: bytes, status=Status.OK) -> None:
    """Raises ProbeMalformed (ProbeUndecodable for status -5) when the probe is malformed."""
    reason = _malformed_reason(probe)
    if reason:
        message = ("malformed probe: %s; it scores 0 against every record, so no search can find its duplicates"
                   % reason)
        raise (ProbeUndecodable if status == Status.PROBE_UNDECODABLE else ProbeMalformed)(status, message, reason)


def _search_result(status, found, found_count, count, level, probe: bytes, record) -> SearchResult:
    """The result of a search, with the capped score of each match (record(k)
    is gallery record k); the error statuses and a malformed probe raise."""
    try:
        status = Status(status)
    except ValueError:
        raise VelquistError(status, "unknown status %d" % status)
    if status == Status.BAD_ARGUMENT:
        raise BadArgument(status, "bad argument: %d gallery records (1..%d), level %r (0..7)" % (count, MAX_GALLERY, level))
    if status == Status.NO_MEMORY:
        raise NoMemory(status, "a per-call block could not be acquired")
    _check_probe(probe, status)
    positions = list(found[:found_count.value])
    scores = []
    if positions:
        matched = b"".join(record(k) for k in positions)
        out = (_i32 * len(positions))()
        if _enrol_lib.Velquist_Scores(probe, matched, len(positions), out) != _ENROL_OK:
            raise NoMemory(Status.NO_MEMORY, "out of memory")
        scores = [min(v, _CEILING) for v in out]
    return SearchResult(status, positions, scores)


def search(probe, gallery: Records, level: int = 3, threads: int = 0) -> SearchResult:
    """The library's duplicate search: positions of the gallery records whose
    score (capped at 2047) is above the threshold of ``level`` (0..7), and
    those scores. ``threads``: 0 (the default, as velquist search) on every
    core, 1 on this thread (Velquist itself), N on at most N threads; every
    value gives the same result. A malformed probe raises ProbeMalformed
    (ProbeUndecodable, status -5, with 30,000 records or more)."""
    p = _record(probe)
    g = _gallery(gallery)
    count = len(g) // RECORD_BYTES
    code = _level(level)
    n = _threads(threads)
    found = (_i32 * MAX_RESULTS)()
    found_count = _i32(0)
    if n == 1:
        status = _search_lib.Velquist(p, g, min(count, 0x7FFFFFFF), code, found, ctypes.byref(found_count))
    else:
        status = _enrol_lib.Velquist_Search_Parallel(p, g, min(count, 0x7FFFFFFF), code, found,
                                                     ctypes.byref(found_count), n)
    return _search_result(status, found, found_count, count, level, p,
                          lambda k: g[k * RECORD_BYTES:(k + 1) * RECORD_BYTES])


class Gallery:
    """A gallery prepared once for many searches: the library keeps a copy of
    its records and the gallery side of every comparison with each of them
    (``GALLERY_RECORD_BYTES`` per record), so that every search skips that
    work. ``search`` returns exactly what ``velquist.search`` returns for the
    same records. Free it with ``close()`` (or a ``with`` block); it is freed
    when collected too. One Gallery may be searched from many threads at once.

        with velquist.Gallery(records, threads=0) as g:
            result = g.search(probe, level=3)
    """

    def __init__(self, gallery: Records, threads: int = 0):
        g = _gallery(gallery)
        self._count = len(g) // RECORD_BYTES
        self._records = g   # for the scores of the matches (bytes given are not copied)
        self._handle = None
        handle = ctypes.c_void_p()
        status = _enrol_lib.Velquist_Gallery_Prepare(g, min(self._count, 0x7FFFFFFF), _threads(threads),
                                                     ctypes.byref(handle))
        if status == _ENROL_BAD_ARGUMENT:
            raise BadArgument(Status.BAD_ARGUMENT, "bad argument: %d gallery records (1..%d)" % (self._count, MAX_GALLERY))
        if status != _ENROL_OK:
            raise _enrol_error(status)
        self._handle = handle

    def __len__(self) -> int:
        return self._count

    def search(self, probe, level: int = 3, threads: int = 0) -> SearchResult:
        """``velquist.search(probe, records, level)`` of the prepared records
        (scores and errors alike), on ``threads`` threads (0: every core)."""
        if self._handle is None:
            raise BadArgument(Status.BAD_ARGUMENT, "the gallery is closed")
        p = _record(probe)
        found = (_i32 * MAX_RESULTS)()
        found_count = _i32(0)
        status = _enrol_lib.Velquist_Gallery_Search(self._handle, p, _level(level), found, ctypes.byref(found_count),
                                            _threads(threads))
        g = self._records
        return _search_result(status, found, found_count, self._count, level, p,
                              lambda k: g[k * RECORD_BYTES:(k + 1) * RECORD_BYTES])

    def close(self) -> None:
        """Frees the prepared gallery; searching it afterwards is an error."""
        handle, self._handle = self._handle, None
        if handle is not None:
            _enrol_lib.Velquist_Gallery_Free(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_handle", None) is not None:
            self.close()


def _per_record(function, probe, gallery) -> List[int]:
    p = _record(probe)
    g = _gallery(gallery)
    count = len(g) // RECORD_BYTES
    if count == 0:
        raise BadArgument(Status.BAD_ARGUMENT, "an empty gallery")
    out = (_i32 * count)()
    status = function(p, g, count, out)
    if status != _ENROL_OK:
        raise _enrol_error(status)
    return list(out)


def scores(probe, gallery: Records) -> List[int]:
    """The match score of each gallery record, as the search computes it
    before its cap of 2047."""
    return _per_record(_enrol_lib.Velquist_Scores, probe, gallery)


def prescores(probe, gallery: Records) -> List[int]:
    """The pre-score (0..2736) of each gallery record's descriptor block."""
    return _per_record(_enrol_lib.Velquist_PreScores, probe, gallery)


def record_from_minutiae(minutiae: Iterable) -> bytes:
    """A record of 6..60 minutiae (``Minutia`` or tuples x, y, direction,
    kind[, feature_word]), with its descriptor block."""
    items = [Minutia(*m) for m in minutiae]
    array = (_CMinutia * max(len(items), 1))()
    for k, m in enumerate(items):
        # ctypes would wrap a value beyond 32 bits silently; such a value is out of every range.
        for field, value in zip(m._fields, m):
            if not isinstance(value, int) or not -2**31 <= value < 2**31:
                raise InputError(_ENROL_BAD_INPUT, "minutia %d: %s %r is not a field value" % (k, field, value))
        array[k] = _CMinutia(m.x, m.y, m.direction, m.kind, m.feature_word)
    record = ctypes.create_string_buffer(RECORD_BYTES)
    message = ctypes.create_string_buffer(_MESSAGE_BYTES)
    status = _enrol_lib.Velquist_Write_Record(array, len(items), record, message, _MESSAGE_BYTES)
    if status != _ENROL_OK:
        raise _enrol_error(status, message.raw)
    return record.raw


def decode_record(record) -> List[Minutia]:
    """The minutiae of a record; InputError when it is malformed."""
    data = _record(record)
    out = (_CMinutia * 60)()
    count = _i32(0)
    message = ctypes.create_string_buffer(_MESSAGE_BYTES)
    status = _enrol_lib.Velquist_Decode_Record(data, out, ctypes.byref(count), message, _MESSAGE_BYTES)
    if status != _ENROL_OK:
        raise _enrol_error(status, message.raw)
    return [Minutia(m.x, m.y, m.direction, m.kind, m.feature_word) for m in out[:count.value]]


def _converted(call) -> List[bytes]:
    message = ctypes.create_string_buffer(_MESSAGE_BYTES)
    count = _i32(0)
    capacity = 1
    while True:
        buffer = ctypes.create_string_buffer(RECORD_BYTES * capacity)
        status = call(buffer, capacity, ctypes.byref(count), message)
        if status == _ENROL_SHORT_BUFFER and count.value > capacity:
            capacity = count.value
            continue
        break
    if status != _ENROL_OK:
        raise _enrol_error(status, message.raw)
    notes = message.value.decode("utf-8", "replace")
    for line in filter(None, notes.split("\n")):
        warnings.warn(line, stacklevel=3)
    raw = buffer.raw
    return [raw[k * RECORD_BYTES:(k + 1) * RECORD_BYTES] for k in range(count.value)]


def _format_code(format: str) -> int:
    try:
        return _FORMATS[format]
    except KeyError:
        raise BadArgument(Status.BAD_ARGUMENT, "format %r is none of %s" % (format, ", ".join(_FORMATS)))


def convert(data: bytes, format: str = "auto", source: str = "input") -> List[bytes]:
    """Records from the bytes of an input file: one per finger view of an
    ISO/IEC 19794-2:2005 or ANSI/INCITS 378-2004 record, one for text, each
    record of a records file. Notes of dropped minutiae come as warnings."""
    data = bytes(data)
    code = _format_code(format)
    name = source.encode("utf-8", "replace")
    return _converted(lambda buf, cap, count, msg: _enrol_lib.Velquist_Convert(
        data, len(data), code, name, buf, cap, count, msg, _MESSAGE_BYTES))


def read_file(path, format: str = "auto") -> List[bytes]:
    """``convert`` on the contents of a file."""
    code = _format_code(format)
    name = os.fsencode(path)
    return _converted(lambda buf, cap, count, msg: _enrol_lib.Velquist_Convert_File(
        name, code, buf, cap, count, msg, _MESSAGE_BYTES))


def read_iso(path) -> List[bytes]:
    """Records from an ISO/IEC 19794-2:2005 finger minutiae record, one per view."""
    return read_file(path, "iso")


def read_ansi(path) -> List[bytes]:
    """Records from an ANSI/INCITS 378-2004 finger minutiae record, one per view."""
    return read_file(path, "ansi")


def read_text(path) -> bytes:
    """The record of a text file of minutiae."""
    return read_file(path, "text")[0]


# The explanation of one comparison (velquist_enrol.h's Velquist_Explain).
class _CPair(ctypes.Structure):
    _fields_ = [("end_a", _i32), ("end_b", _i32), ("length", _i32), ("line_direction", _i32)]


class _CCorrespondence(ctypes.Structure):
    _fields_ = [("probe_a", _i32), ("probe_b", _i32), ("record_a", _i32), ("record_b", _i32),
                ("record_pair", _i32), ("weight", _i32), ("consistent", _i32), ("accepted", _i32)]


class _CExplanation(ctypes.Structure):
    _fields_ = [(name, _i32) for name in (
        "score", "raw_score", "reached", "rotation", "centre_x", "centre_y", "shift_x", "shift_y", "probe_count",
        "record_count", "probe_records", "pair_count", "correspondence_count", "consistent_count",
        "accepted_count")] + [
        ("probe", _CMinutia * 60), ("record", _CMinutia * 60), ("record_moved", _CMinutia * 60),
        ("pairs", _CPair * 200), ("correspondences", _CCorrespondence * 200)]


_enrol_lib.Velquist_Explain.restype = _i32
_enrol_lib.Velquist_Explain.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(_CExplanation)]


class Reached(enum.IntEnum):
    """How far a comparison went."""
    PROBE_UNUSABLE = 0    # the probe is malformed or has no pair: it scores 0
    RECORD_UNUSABLE = 1   # the record is malformed or has no pair: it scores 0
    SCORED = 2            # every stage ran


class Pair(NamedTuple):
    """A neighbour pair of the record: minutia indices, length 15..200, and the
    direction 0..239 from end_a towards end_b before any turn."""
    end_a: int
    end_b: int
    length: int
    line_direction: int


class Correspondence(NamedTuple):
    """A mutual-best correspondence: the probe pair's endpoints and the
    record's that stand against them (minutia indices), the record's pair
    (an index into ``pairs``), its weight 1..1156, whether it agrees with the
    alignment vote and whether the score summed it."""
    probe_a: int
    probe_b: int
    record_a: int
    record_b: int
    record_pair: int
    weight: int
    consistent: bool
    accepted: bool


class Explanation(NamedTuple):
    """The comparison of a probe with one record, stage by stage: ``raw_score``
    is ``scores(probe, [record])[0]``, ``score`` the score a search compares
    with the threshold (capped at 2047). The record is turned by ``rotation``
    (0..239, 1.5 degrees a unit) about ``centre`` and moved by ``shift``:
    ``record_moved`` holds its minutiae where the score compares them with
    the probe's. Stages not reached leave their fields empty or 0."""
    score: int
    raw_score: int
    reached: Reached
    rotation: int
    centre: tuple
    shift: tuple
    probe: List[Minutia]
    record: List[Minutia]
    record_moved: List[Minutia]
    probe_records: int                     # P, the probe's pair records (two per pair)
    pairs: List[Pair]                      # G of them
    correspondences: List[Correspondence]  # ascending record_pair

    @property
    def accepted(self) -> List[Correspondence]:
        return [c for c in self.correspondences if c.accepted]


def explain(probe, record) -> Explanation:
    """The explanation of one comparison (``velquist show`` draws it)."""
    p = _record(probe)
    r = _record(record)
    out = _CExplanation()
    status = _enrol_lib.Velquist_Explain(p, r, ctypes.byref(out))
    if status != _ENROL_OK:
        raise _enrol_error(status)

    def minutiae(array, count):
        return [Minutia(m.x, m.y, m.direction, m.kind, m.feature_word) for m in array[:count]]

    return Explanation(
        out.score, out.raw_score, Reached(out.reached), out.rotation, (out.centre_x, out.centre_y),
        (out.shift_x, out.shift_y), minutiae(out.probe, out.probe_count), minutiae(out.record, out.record_count),
        minutiae(out.record_moved, out.record_count if out.reached == Reached.SCORED else 0), out.probe_records,
        [Pair(q.end_a, q.end_b, q.length, q.line_direction) for q in out.pairs[:out.pair_count]],
        [Correspondence(c.probe_a, c.probe_b, c.record_a, c.record_b, c.record_pair, c.weight, bool(c.consistent),
                        bool(c.accepted)) for c in out.correspondences[:out.correspondence_count]])


__all__ += ["explain", "Explanation", "Correspondence", "Pair", "Reached"]


# De-duplication and the store; the store imports sqlite3 only when one is opened.
from .store import (DedupeResult, DuplicatePair, ShardResult, Store, StoreChanged, StoredRecord,  # noqa: E402
                    dedupe)
