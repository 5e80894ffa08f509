"""libvelquist_gallery, the store's own library (include/velquist_gallery.h),
loaded when a store is first opened: its signatures, its statuses as the
binding's errors, and its results copied out. Every rule of the store is
the library's; this module only carries values across. The standard library
and velquist._native alone: the cluster's workers import it too.
"""

import ctypes
import os
import threading

from ._native import _load, _enrol_path, BadArgument, InputError, LIBRARIES, NoMemory, RECORD_BYTES, Status

OK, BAD_ARGUMENT, NO_MEMORY, FAILED = 0, -1, -2, -3
DAMAGED, CHANGED, HELD, REFUSED, SEARCH_FAILED, STOPPED = -7, -8, -9, -10, -11, -12
KINDS = ("full", "new", "new-both-ways")   # VELQUIST_DEDUPE_*, as the journal names them


class StoreDamaged(InputError):
    """The store file is damaged: SQLite's check failed, or a record does not
    match its checksum. Nothing was written; ``Store.check()`` (``velquist
    store check``) tells more and ``Store.salvage(to)`` copies what is
    intact."""


class StoreChanged(InputError):
    """An add or remove was committed to the store while a dedupe of it ran:
    no result is given (it would mix two states), as ``velquist dedupe
    --store`` then stops with exit 1. Run it again."""


class StoreBusy(InputError):
    """Another dedupe of the store is running (it holds STORE.lock), as
    ``velquist dedupe --store`` refuses a second one."""


class DedupeRefused(BadArgument):
    """A resumed dedupe that does not fit the run recorded in the store: of
    another level or kind, or of records that changed since it began."""


_i32, _i64, _p = ctypes.c_int32, ctypes.c_int64, ctypes.c_void_p
_p_i64, _p_i32 = ctypes.POINTER(_i64), ctypes.POINTER(_i32)


class ByteList(ctypes.Structure):
    _fields_ = [("count", _i64), ("ends", _p_i64), ("bytes", _p)]


SAY = ctypes.CFUNCTYPE(None, ctypes.c_void_p, _i64, ctypes.c_void_p)
PROGRESS = ctypes.CFUNCTYPE(_i32, _i64, _i64, ctypes.c_void_p)


class Options(ctypes.Structure):
    _fields_ = [("create", _i32), ("shard_size", _i64), ("busy_timeout_ms", _i32), ("say", SAY), ("context", _p)]


class Facts(ctypes.Structure):
    _fields_ = [("format_version", _i32), ("shard_size", _i64), ("generation", _i64), ("records", _i64),
                ("deduped_through", _i64), ("run_present", _i32), ("run_level", _i32), ("run_kind", _i32),
                ("run_finished", _i32), ("run_generation", _i64), ("run_probes_done", _i64), ("run_new_after", _i64)]


class Records(ctypes.Structure):
    _fields_ = [("count", _i64), ("ids", _p_i64), ("records", _p), ("names", ByteList), ("generation", _i64)]


class Shard(ctypes.Structure):
    _fields_ = [("shard", _i32), ("status", _i32), ("first_id", _i64), ("last_id", _i64), ("count", _i32),
                ("ids", _i64 * 200), ("scores", _i32 * 200)]


class Search(ctypes.Structure):
    _fields_ = [("shard_count", _i64), ("shards", ctypes.POINTER(Shard))]


class DedupeOptions(ctypes.Structure):
    _fields_ = [("level", _i32), ("new_only", _i32), ("both_ways", _i32), ("resume", _i32), ("threads", _i32),
                ("progress", PROGRESS), ("context", _p)]


class Pair(ctypes.Structure):
    _fields_ = [("a", _i64), ("b", _i64), ("score_ab", _i32), ("score_ba", _i32)]


class Dedupe(ctypes.Structure):
    _fields_ = [("level", _i32), ("kind", _i32), ("new_after", _i64), ("new_records", _i64), ("records", _i64),
                ("shard_size", _i64), ("pair_count", _i64), ("pairs", ctypes.POINTER(Pair)),
                ("limited_count", _i64), ("limited_ids", _p_i64), ("limited_ends", _p_i64),
                ("limited_shards", _p_i32), ("group_count", _i64), ("group_ends", _p_i64),
                ("group_members", _p_i64), ("member_names", ByteList), ("malformed_count", _i64),
                ("malformed_ids", _p_i64), ("malformed_reasons", ByteList)]


class Check(ctypes.Structure):
    _fields_ = [("sound", _i32), ("integrity", ByteList), ("header", ByteList), ("format_version", _i32),
                ("shard_size", _i64), ("generation", _i64), ("sequence", _i64), ("created", ByteList),
                ("intact_count", _i64), ("intact_ids", _p_i64), ("intact_names", ByteList),
                ("intact_malformed", ByteList), ("damaged_count", _i64), ("damaged_first_ids", _p_i64),
                ("damaged_last_ids", _p_i64), ("damaged_names", ByteList), ("damaged_what", ByteList),
                ("names", ByteList), ("journal", ByteList), ("journal_state", ByteList), ("journal_lock", ByteList)]


class Salvage(ctypes.Structure):
    _fields_ = [("copied", _i64), ("shard_size", _i64), ("shard_size_unknown", _i32), ("left_out_count", _i64),
                ("left_out_first_ids", _p_i64), ("left_out_last_ids", _p_i64), ("left_out_names", ByteList),
                ("left_out_what", ByteList)]


_SIGNATURES = {
    "Velquist_Store_Open": (_i32, [ctypes.c_char_p, ctypes.POINTER(Options), ctypes.POINTER(_p), _p_i32]),
    "Velquist_Store_Close": (None, [_p]),
    "Velquist_Store_Facts": (_i32, [_p, ctypes.POINTER(Facts)]),
    "Velquist_Store_Add": (_i32, [_p, _p, ctypes.POINTER(ByteList), ctypes.c_char_p, _p_i64]),
    "Velquist_Store_Remove": (_i32, [_p, ctypes.POINTER(ByteList)]),
    "Velquist_Store_Upgrade": (_i32, [_p, _p_i32]),
    "Velquist_Store_Records": (_i32, [_p, _i32, ctypes.POINTER(ctypes.POINTER(Records))]),
    "Velquist_Store_Records_Between": (_i32, [_p, _i64, _i64, ctypes.POINTER(ctypes.POINTER(Records))]),
    "Velquist_Store_Records_Free": (None, [ctypes.POINTER(Records)]),
    "Velquist_Store_Search": (_i32, [_p, _p, ctypes.c_uint32, _i32, ctypes.POINTER(ctypes.POINTER(Search))]),
    "Velquist_Store_Search_Free": (None, [ctypes.POINTER(Search)]),
    "Velquist_Store_Dedupe": (_i32, [_p, ctypes.POINTER(DedupeOptions), ctypes.POINTER(ctypes.POINTER(Dedupe))]),
    "Velquist_Store_Dedupe_Free": (None, [ctypes.POINTER(Dedupe)]),
    "Velquist_Store_Check": (_i32, [ctypes.c_char_p, ctypes.POINTER(ctypes.POINTER(Check))]),
    "Velquist_Store_Check_Free": (None, [ctypes.POINTER(Check)]),
    "Velquist_Store_Salvage": (_i32, [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.POINTER(Salvage))]),
    "Velquist_Store_Salvage_Free": (None, [ctypes.POINTER(Salvage)]),
    "Velquist_Store_Error": (ctypes.c_char_p, []),
    "Velquist_Store_Record_Checksum": (ctypes.c_uint32, [ctypes.c_char_p, _i64, _p]),
}

_loaded = None
_loading = threading.Lock()


def lib():
    """libvelquist_gallery, loaded once: from $VELQUIST_GALLERY_LIBRARY, or
    where libvelquist_enrol is, or where velquist looks for its libraries."""
    global _loaded
    with _loading:
        if _loaded is None:
            library, path = _load("VELQUIST_GALLERY_LIBRARY", "velquist_gallery", beside=_enrol_path)
            for name, (restype, argtypes) in _SIGNATURES.items():
                f = getattr(library, name)
                f.restype, f.argtypes = restype, argtypes
            LIBRARIES["velquist_gallery"] = path
            _loaded = library
    return _loaded


def path_bytes(path) -> bytes:
    """A path as the library takes it: its bytes, as os.fsencode gives them."""
    data = os.fsencode(path)
    if b"\0" in data:
        raise BadArgument(Status.BAD_ARGUMENT, "a path holds a 0 byte: %r" % (path,))
    return data


def name_bytes(name) -> bytes:
    """A name given as str (lone surrogates standing for the bytes not of
    UTF-8, as os.fsdecode gives them) or as bytes."""
    if isinstance(name, str):
        try:
            return name.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            raise BadArgument(Status.BAD_ARGUMENT, "name %r: a lone surrogate that stands for no byte (only "
                                                   "U+DC80..U+DCFF stand for the bytes 0x80..0xFF)" % (name,)) from None
    if isinstance(name, (bytes, bytearray, memoryview)):
        return bytes(name)
    raise BadArgument(Status.BAD_ARGUMENT, "a name is str or bytes, not %r" % (name,))


def name_text(data: bytes) -> str:
    """A name's bytes as str: those not of UTF-8 as os.fsdecode gives them."""
    return data.decode("utf-8", "surrogateescape")


class NameList:
    """Names as a ByteList, alive as long as this is."""

    def __init__(self, names):
        parts = [name_bytes(n) for n in names]
        self.data = b"".join(parts)
        ends, at = [], 0
        for p in parts:
            at += len(p)
            ends.append(at)
        self._ends = (_i64 * max(len(parts), 1))(*ends)
        self._buffer = ctypes.create_string_buffer(self.data, max(len(self.data), 1))
        self.list = ByteList(len(parts), self._ends, ctypes.cast(self._buffer, _p))


def items(byte_list: ByteList):
    """The items of a ByteList, as bytes."""
    out, start = [], 0
    if byte_list.count == 0:
        return out
    data = ctypes.string_at(byte_list.bytes, byte_list.ends[byte_list.count - 1]) if byte_list.bytes else b""
    for k in range(byte_list.count):
        end = byte_list.ends[k]
        out.append(data[start:end])
        start = end
    return out


def texts(byte_list: ByteList):
    """The items of a ByteList of the library's own texts, as str."""
    return [t.decode("utf-8", "backslashreplace") for t in items(byte_list)]


def error(status: int):
    """The binding's error for a status of the library, with its reason."""
    text = (lib().Velquist_Store_Error() or b"").decode("utf-8", "backslashreplace")
    if status == NO_MEMORY:
        return NoMemory(Status.NO_MEMORY, text or "out of memory")
    if status == BAD_ARGUMENT:
        return BadArgument(Status.BAD_ARGUMENT, text)
    if status == DAMAGED:
        return StoreDamaged(FAILED, text)
    if status == CHANGED:
        return StoreChanged(FAILED, text)
    if status == HELD:
        return StoreBusy(FAILED, text)
    if status == REFUSED:
        return DedupeRefused(Status.BAD_ARGUMENT, text)
    if status == SEARCH_FAILED:
        return NoMemory(Status.NO_MEMORY, text)
    return InputError(FAILED, text)


def check(status: int) -> None:
    if status != OK:
        raise error(status)


def record_checksum(name, record) -> int:
    """The checksum a store keeps of a record and its name (the library's)."""
    data, rec = name_bytes(name), bytes(record)
    if len(rec) != RECORD_BYTES:
        raise BadArgument(Status.BAD_ARGUMENT, "a record is %d bytes, not %d" % (RECORD_BYTES, len(rec)))
    return lib().Velquist_Store_Record_Checksum(data, len(data), rec)
