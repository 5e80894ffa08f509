"""Duplicate search over fingerprint template records, through ctypes.

Loads libvelquist (the search) and libvelquist_enrol (records, conversions,
scores), and libvelquist_gallery (the store) when a Store is first opened.
A library is loaded from the path in $VELQUIST_LIBRARY,
$VELQUIST_ENROL_LIBRARY or $VELQUIST_GALLERY_LIBRARY when that is set;
otherwise it is looked for in $VELQUIST_LIBRARY_DIR, then (the store's
library) in the folder libvelquist_enrol was loaded from, then in the build
folders next to the package (build/, then build-demo/, when the package is
in its source tree), then in the library folder of the installation this
package belongs to, then by the system's loader. When it is nowhere, the
ImportError lists every place looked in. ``LIBRARIES`` says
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
import warnings
from typing import Iterable, List, NamedTuple

__all__ = [
    "RECORD_BYTES", "MAX_RESULTS", "MAX_GALLERY", "THRESHOLDS", "Status", "Minutia", "SearchResult",
    "VelquistError", "BadArgument", "NoMemory", "ProbeUndecodable", "InputError", "LIBRARIES", "version",
    "search", "Gallery", "GALLERY_RECORD_BYTES", "scores", "prescores", "record_from_minutiae", "decode_record",
    "convert", "read_file", "read_iso", "read_ansi", "read_text", "dedupe", "Store", "DuplicatePair",
    "DedupeResult", "ShardResult", "StoredRecord", "StoreChanged", "ProbeMalformed", "name_line", "name_from_line",
    "SCORE_CEILING", "core_count", "StoreDamaged", "StoreBusy", "DedupeRefused", "StoreCheck", "RecordProblem",
    "SalvageResult", "DedupeState", "check_store", "salvage_store",
]

# The project's version; the build stops when it differs from CMakeLists.txt's.
__version__ = "0.1.0"

from ._native import (  # noqa: F401 (velquist.distributed takes _name_text, _NAME_* and _dedupe_merge here)
    RECORD_BYTES, MAX_RESULTS, MAX_GALLERY, GALLERY_RECORD_BYTES, THRESHOLDS, SCORE_CEILING, _MESSAGE_BYTES,
    _FORMATS, Status, VelquistError, BadArgument, NoMemory, ProbeMalformed, ProbeUndecodable, InputError,
    _CMinutia, _search_lib, _enrol_lib, _enrol_path, LIBRARIES, _i32, _ENROL_OK, _ENROL_BAD_ARGUMENT,
    _ENROL_BAD_INPUT, _ENROL_SHORT_BUFFER, Records, version, _dedupe_merge, _NAME_LINE, _NAME_JSON, _NAME_CSV,
    _NAME_JSON_BYTES, _name_text, name_line, name_from_line, _record, _gallery, _enrol_error, _level, _threads,
    core_count, _CEILING, _check_probe)
# De-duplication and the store, on the native side alone; the store's
# library (libvelquist_gallery) is loaded when a store is first opened.
from .store import (DedupeResult, DedupeRefused, DedupeState, DuplicatePair, RecordProblem, SalvageResult, ShardResult,
                    Store, StoreBusy, StoreChanged, StoreCheck, StoreDamaged, StoredRecord, check_store, dedupe,
                    salvage_store)

if version() != __version__:
    warnings.warn("velquist: this binding is version %s but %s is version %s" % (__version__, _enrol_path, version()),
                  stacklevel=2)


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

