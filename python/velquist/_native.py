"""The native side of the binding: the two libraries loaded (and how the
store's, velquist._store_native, is found), every function's
signature, the statuses and errors, the constants of the headers, and the
argument forms and small calls that the API (velquist), the store
(velquist.store) and the cluster (velquist.distributed) build on. It
imports nothing of the package but what cmake --install writes
(_installed), so that everything else imports it without a circle.
"""

import ctypes
import enum
import os
import sys
from typing import Sequence, Union

RECORD_BYTES = 512
MAX_RESULTS = 200
MAX_GALLERY = 100000
GALLERY_RECORD_BYTES = 1094   # what a prepared Gallery keeps per record
THRESHOLDS = (140, 150, 165, 180, 195, 210, 225, 240)
SCORE_CEILING = 2047   # the search's cap of a score: a score above it counts as it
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
    # REPO/python/velquist; the tests' build is REPO/build, and the README's
    # first command (scripts/demo.sh) builds REPO/build-demo.
    if os.path.isfile(os.path.join(here, "..", "pyproject.toml")):
        for build in ("build", "build-demo"):
            folders.append((os.path.normpath(os.path.join(here, "..", "..", build)),
                            "the %s folder next to the package" % build))
    try:
        from ._installed import LIBRARY_DIR   # written by cmake --install: where the libraries went
    except ImportError:
        pass
    else:
        folders.append((os.path.normpath(os.path.join(here, LIBRARY_DIR)), "the installation's libraries"))
    return folders


def _load(env_file, base, stdcall=False, beside=None):
    """The library, and where it was loaded from; ImportError naming every
    place looked in when it is nowhere. ``beside``: a library loaded from a
    path, whose folder is looked in first (the libraries of one build or
    installation are side by side)."""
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
    folders = _library_folders()
    if beside and os.path.sep in beside:
        at = 1 if os.environ.get("VELQUIST_LIBRARY_DIR") else 0
        folders.insert(at, (os.path.dirname(beside), "the folder of %s" % os.path.basename(beside)))
    for folder, why in folders:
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



class _CReport(ctypes.Structure):
    _fields_ = [("probe", ctypes.c_int64), ("found", ctypes.c_int64)]


_p_i64 = ctypes.POINTER(_i64)
_enrol_lib.Velquist_Dedupe_Merge.restype = _i32
_enrol_lib.Velquist_Dedupe_Merge.argtypes = [ctypes.POINTER(_CReport), _i64, ctypes.POINTER(_CReport), _p_i64, _p_i64,
                                             _p_i64, _p_i64]
_enrol_lib.Velquist_Gallery_Search_Many.restype = _i32
_enrol_lib.Velquist_Gallery_Search_Many.argtypes = [ctypes.c_void_p, ctypes.c_void_p, _i32, ctypes.c_uint32, _p_i32,
                                                    _p_i32, _p_i32, _i32]
_enrol_lib.Velquist_Pair_Scores.restype = _i32
_enrol_lib.Velquist_Pair_Scores.argtypes = [ctypes.c_void_p, _i64, ctypes.POINTER(_CReport), _i64, _p_i32, _p_i32, _i32]

_enrol_lib.Velquist_Core_Count.restype = _i32
_enrol_lib.Velquist_Core_Count.argtypes = []

_enrol_lib.velquist_version.restype = ctypes.c_char_p
_enrol_lib.velquist_version.argtypes = []

_ENROL_OK, _ENROL_BAD_ARGUMENT, _ENROL_NO_MEMORY, _ENROL_BAD_INPUT = 0, -1, -2, -3
_ENROL_PROBE_UNDECODABLE, _ENROL_SHORT_BUFFER = -5, -6

Records = Union[bytes, bytearray, memoryview, Sequence[bytes]]


def version() -> str:
    """The version of the loaded libraries, as velquist_version() gives it."""
    return _enrol_lib.velquist_version().decode("ascii")


def _dedupe_merge(reports, with_groups: bool = False):
    """The library's merge of a de-duplication's reports ((probe, found)
    keys): the pairs (a, b), a < b, that either search reported, ascending,
    and (with_groups) the connected groups they make, members ascending,
    groups in the order of their first member; the program's own merge."""
    reports = list(reports)
    n = len(reports)
    given = (_CReport * max(n, 1))(*reports)
    pairs = (_CReport * max(n, 1))()
    members = (_i64 * max(2 * n, 1))() if with_groups else None
    ends = (_i64 * max(n, 1))() if with_groups else None
    pair_count, group_count = _i64(0), _i64(0)
    status = _enrol_lib.Velquist_Dedupe_Merge(given, n, pairs, ctypes.byref(pair_count), members, ends,
                                              ctypes.byref(group_count) if with_groups else None)
    if status != _ENROL_OK:
        raise NoMemory(Status.NO_MEMORY, "out of memory")
    out = [(p.probe, p.found) for p in pairs[:pair_count.value]]
    if not with_groups:
        return out, []
    groups, start = [], 0
    for end in ends[:group_count.value]:
        groups.append(list(members[start:end]))
        start = end
    return out, groups


# The text forms of a name (velquist_enrol.h): one line, JSON, CSV, and the
# JSON string's companion ("name_bytes": the hex, or empty when not needed).
_NAME_LINE, _NAME_JSON, _NAME_CSV, _NAME_JSON_BYTES = 0, 1, 2, 3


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
    """A threads argument as the library takes it: 0 (or None) every core,
    as core_count() counts them, N at most N."""
    if threads is None:
        return 0
    if not isinstance(threads, int) or threads < 0:
        raise BadArgument(Status.BAD_ARGUMENT, "threads %r: 0 (every core) or more" % (threads,))
    return min(threads, 0x7FFFFFFF)


def core_count() -> int:
    """The cores of this machine as the library counts them (at least 1):
    what a threads argument of 0 stands for."""
    return _enrol_lib.Velquist_Core_Count()


def _workers(threads) -> int:
    """The number of threads a threads argument stands for (0: every core)."""
    n = _threads(threads)
    return n if n else core_count()


_CEILING = SCORE_CEILING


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
