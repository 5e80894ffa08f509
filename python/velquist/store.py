"""De-duplication and the gallery store.

``dedupe(gallery, level, threads)`` searches every record of a gallery as
the probe against the whole gallery (in shards of 100,000, each one search
of the library), itself left out, and gives every pair that one of the two
searches reported, as ``velquist dedupe --gallery`` prints them.

``Store(path)`` is the store of ``velquist store`` (docs/store.md) through
libvelquist_gallery, the store's own library, loaded when a store is first
opened: every rule of the store (schema, checksum, dedupe journal and mark,
names, damage checks, upgrade) is the program's own code, so ``Store.dedupe``
records its run as ``velquist dedupe --store`` does and gives the same pairs,
``check`` and ``salvage`` are ``velquist store check`` and ``salvage``. A
name is ``str`` or ``bytes``: a ``str`` stands for its UTF-8 bytes, its lone
surrogates for the bytes not of UTF-8 (``os.fsencode``'s 'surrogateescape'),
and names read back are ``str`` in that form.

The searches run on ``threads`` threads (None or 0: every core, as
``velquist.core_count()`` counts them), each shard prepared once for all of
them: the library spreads the probes of a shard over its own worker
threads, and the scores of the pairs too.
"""

import ctypes
import os
import sys
import threading
from typing import Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _store_native as _lib
from ._store_native import DedupeRefused, StoreBusy, StoreChanged, StoreDamaged
from ._schema import APPLICATION_ID as _SCHEMA_APPLICATION_ID, FORMAT_VERSION as _SCHEMA_FORMAT_VERSION
from ._native import (_check_probe, _CReport, _dedupe_merge, _enrol_lib, _gallery, _i32, _record, _workers,
                      BadArgument, InputError, MAX_GALLERY, MAX_RESULTS, NoMemory, RECORD_BYTES, Records, SCORE_CEILING,
                      Status)

__all__ = ["DuplicatePair", "DedupeResult", "ShardResult", "StoredRecord", "Store", "StoreDamaged", "StoreChanged",
           "StoreBusy", "DedupeRefused", "StoreCheck", "RecordProblem", "SalvageResult", "DedupeState", "dedupe",
           "check_store", "salvage_store", "record_checksum", "STORE_FORMAT_VERSION", "STORE_APPLICATION_ID"]

# The header of store_schema.sql, where the schema is written once.
STORE_FORMAT_VERSION = _SCHEMA_FORMAT_VERSION   # the version written; version 1 is read and upgraded by the first write
STORE_APPLICATION_ID = _SCHEMA_APPLICATION_ID   # 0x56515354, "VQST"
_BUSY_TIMEOUT_S = 60.0


def record_checksum(name, record: bytes) -> int:
    """The checksum a store keeps of a record and its name: zlib's CRC-32 of
    the name's bytes, one 0 byte and the 512 record bytes (the library's)."""
    return _lib.record_checksum(name, record)


class DuplicatePair(NamedTuple):
    a: int          # position (gallery) or id (store), a < b
    b: int
    score_ab: int   # the score of b with a as the probe, capped at 2047
    score_ba: int   # the score of a with b as the probe, capped at 2047


class _DedupeResult(NamedTuple):
    pairs: List[DuplicatePair]              # sorted by a then b
    result_limit: List[Tuple[int, List[int]]]   # probes whose search of these shards stopped at the 200th match


class DedupeResult(_DedupeResult):
    """The pairs and the limited searches (the tuple), and besides them:
    ``groups``, the connected groups the pairs make (members ascending,
    groups in the order of their first member); ``group_names``, their
    members' names; ``malformed``, (key, reason) of each malformed record;
    and for a store's dedupe ``level``, ``kind`` ("full", "new",
    "new-both-ways"), ``new_after`` (ids above it were the new records) and
    ``new_records``."""

    def __new__(cls, pairs, result_limit, groups=None, group_names=None, malformed=None, level=None, kind="full",
                new_after=0, new_records=None):
        self = super().__new__(cls, pairs, result_limit)
        self.groups = groups if groups is not None else []
        self.group_names = group_names if group_names is not None else []
        self.malformed = malformed if malformed is not None else []
        self.level, self.kind, self.new_after, self.new_records = level, kind, new_after, new_records
        return self


class _ShardResult(NamedTuple):
    shard: int
    first_id: int
    last_id: int
    status: Status
    ids: List[int]   # the matches, in the order the search reported them


class ShardResult(_ShardResult):
    """One shard's search (the tuple), and ``scores``: each match's score
    (a full comparison with the probe, capped at 2047), as ``velquist search
    --store`` prints it; None where it was not computed."""

    def __new__(cls, shard, first_id, last_id, status, ids, scores=None):
        self = super().__new__(cls, shard, first_id, last_id, status, ids)
        self.scores = scores
        return self


class StoredRecord(NamedTuple):
    id: int
    name: str
    record: bytes


def _shards(count: int, shard_size: int) -> List[Tuple[int, int]]:
    """(first position, size) of each shard of count records."""
    return [(first, min(shard_size, count - first)) for first in range(0, count, shard_size)]


def _prepare(shard: bytes, count: int, threads: int):
    """The shard prepared for many searches, or None when the library
    refuses (the plain search then gives the same results)."""
    handle = ctypes.c_void_p()
    if _enrol_lib.Velquist_Gallery_Prepare(shard, count, threads, ctypes.byref(handle)) != 0:
        return None
    return handle


def _pair_scores(records: bytes, count: int, pairs: Sequence[Tuple[int, int]], threads: int) -> List[Tuple[int, int]]:
    """Both capped scores of each pair (a, b) of positions: of b with a as
    the probe, and of a with b, on the library's threads."""
    if not pairs:
        return []
    given = (_CReport * len(pairs))(*pairs)
    ab, ba = (_i32 * len(pairs))(), (_i32 * len(pairs))()
    if _enrol_lib.Velquist_Pair_Scores(records, count, given, len(pairs), ab, ba, threads) != 0:
        raise NoMemory(Status.NO_MEMORY, "out of memory")
    return [(min(x, SCORE_CEILING), min(y, SCORE_CEILING)) for x, y in zip(ab, ba)]


_BATCH = 4096   # probes of one call of the library's many-probe search


def _search_all(probes: bytes, count: int, shard: bytes, size: int, level: int, threads: int, prepared):
    """(status, positions) of each of count probes against one shard, as one
    search of each gives them: the library spreads them over its threads."""
    out = []
    if prepared is None:
        for p in range(count):
            found, found_count = (_i32 * MAX_RESULTS)(), _i32(0)
            status = _enrol_lib.Velquist_Search_Parallel(probes[p * RECORD_BYTES:(p + 1) * RECORD_BYTES], shard, size, level,
                                                 found, ctypes.byref(found_count), threads)
            out.append((status, list(found[:found_count.value]) if status in (Status.OK, Status.RESULT_LIMIT) else []))
        return out
    for first in range(0, count, _BATCH):
        n = min(_BATCH, count - first)
        status, counts, found = (_i32 * n)(), (_i32 * n)(), (_i32 * (n * MAX_RESULTS))()
        if _enrol_lib.Velquist_Gallery_Search_Many(prepared, probes[first * RECORD_BYTES:(first + n) * RECORD_BYTES], n,
                                           level, status, counts, found, threads) != 0:
            raise NoMemory(Status.NO_MEMORY, "out of memory")
        for i in range(n):
            kept = status[i] in (Status.OK, Status.RESULT_LIMIT)
            out.append((status[i], found[i * MAX_RESULTS:i * MAX_RESULTS + counts[i]] if kept else []))
    return out


def _dedupe(records: Sequence[bytes], shard_size: int, level: int, threads: int, keys: Sequence[int]) -> DedupeResult:
    if not isinstance(level, int) or not 0 <= level <= 7:
        raise BadArgument(Status.BAD_ARGUMENT, "level %r: the levels are 0..7" % (level,))
    count = len(records)
    everything = b"".join(records)
    searched = []   # per shard, each probe's (status, positions)
    for first, size in _shards(count, shard_size):
        data = everything[first * RECORD_BYTES:(first + size) * RECORD_BYTES]
        prepared = _prepare(data, size, threads)
        try:
            searched.append((first, _search_all(everything, count, data, size, level, threads, prepared)))
        finally:
            if prepared is not None:
                _enrol_lib.Velquist_Gallery_Free(prepared)
    reports = []
    result_limit = []
    # Probe after probe, each probe's shards in order, as the program merges them.
    for p in range(count):
        limited = []
        for k, (first, results) in enumerate(searched):
            status, positions = results[p]
            if status == Status.RESULT_LIMIT:
                limited.append(k)
            elif status in (Status.BAD_ARGUMENT, Status.NO_MEMORY):
                raise (NoMemory if status == Status.NO_MEMORY else BadArgument)(
                    Status(status), "the search of record %d returned %d" % (p, status))
            reports.extend((p, first + f) for f in positions if first + f != p)
        if limited:
            result_limit.append((keys[p], limited))
    ordered, groups = _dedupe_merge(reports, with_groups=True)
    scores = _pair_scores(everything, count, ordered, threads)
    pairs = [DuplicatePair(keys[a], keys[b], s[0], s[1]) for (a, b), s in zip(ordered, scores)]
    return DedupeResult(pairs, result_limit, [[keys[m] for m in g] for g in groups])


def _split(gallery: Records) -> List[bytes]:
    data = _gallery(gallery)
    return [data[k:k + RECORD_BYTES] for k in range(0, len(data), RECORD_BYTES)]


def dedupe(gallery: Records, level: int = 3, threads: Optional[int] = None) -> DedupeResult:
    """Every duplicate pair of a gallery (positions a < b), as ``velquist
    dedupe --gallery`` gives them: each record searched as the probe against
    every shard of 100,000, itself left out; a pair when either search
    reported the other."""
    records = _split(gallery)
    return _dedupe(records, MAX_GALLERY, level, _workers(threads), range(len(records)))




class RecordProblem(NamedTuple):
    """A damaged record, or a range of ids that cannot be read."""
    first_id: int
    last_id: int    # first_id for one record
    name: str       # as far as it could be read; "" when unknown
    what: str       # "checksum does not match", "cannot be read: ..." and so on


class StoreCheck(NamedTuple):
    """What ``velquist store check`` finds, read around damage."""
    sound: bool                       # every check holds
    integrity: List[str]              # SQLite's integrity check: ["ok"] when sound
    header: str                       # what is wrong with the header or the store row; "" when sound
    format_version: int               # 0 when it cannot be read
    shard_size: int                   # 0 when it cannot be read
    generation: int
    created: str
    sequence: int                     # the highest id ever given; -1 when it cannot be read
    intact: List[Tuple[int, str]]     # (id, name) of each record whose size, name and checksum hold
    malformed: List[Tuple[int, str, str]]   # (id, name, reason) of the intact records that are malformed
    damaged: List[RecordProblem]
    names: List[str]                  # what is wrong with the names
    journal: List[str]                # what is wrong with the dedupe journal
    journal_state: str                # "none recorded", "level 3, 12 probes done, finished" and the like
    journal_lock: str                 # who the journal's lock row names; "" when none


class SalvageResult(NamedTuple):
    """What ``velquist store salvage`` copied into the new store."""
    copied: int
    shard_size: int                   # the new store's
    shard_size_unknown: bool          # the old store's could not be read: 100,000
    left_out: List[RecordProblem]     # damaged, unreadable or malformed records, in id order


class DedupeState(NamedTuple):
    """The dedupe recorded in a store, as ``velquist store info`` says it."""
    deduped_through: int   # the highest id the last finished dedupe covered (0: none); new=True begins after it
    level: Optional[int]   # the run recorded (None: none), its level,
    kind: Optional[str]    # "full", "new" or "new-both-ways",
    finished: bool
    generation: int        # the store's generation it searched (another: stale, it cannot be resumed)
    probes_done: int
    new_after: int         # ids above it were its new records


def _problems(first, last, names, what, count) -> List[RecordProblem]:
    names, what = _lib.items(names), _lib.texts(what)
    return [RecordProblem(first[k], last[k], _lib.name_text(names[k]), what[k]) for k in range(count)]


def check_store(path) -> StoreCheck:
    """Every check of ``velquist store check`` of the store file at path,
    read around damage (reads only): a damaged store gives a StoreCheck that
    is not sound; InputError only when the file cannot be opened as an SQLite
    file at all."""
    lib = _lib.lib()
    out = ctypes.POINTER(_lib.Check)()
    _lib.check(lib.Velquist_Store_Check(_lib.path_bytes(path), ctypes.byref(out)))
    try:
        c = out.contents
        names, malformed = _lib.items(c.intact_names), _lib.texts(c.intact_malformed)
        header, created, lock = _lib.texts(c.header), _lib.texts(c.created), _lib.texts(c.journal_lock)
        intact = [(c.intact_ids[k], _lib.name_text(names[k])) for k in range(c.intact_count)]
        return StoreCheck(bool(c.sound), _lib.texts(c.integrity), header[0] if header else "", c.format_version,
                          c.shard_size, c.generation, created[0] if created else "", c.sequence, intact,
                          [(i, n, m) for (i, n), m in zip(intact, malformed) if m],
                          _problems(c.damaged_first_ids, c.damaged_last_ids, c.damaged_names, c.damaged_what,
                                    c.damaged_count),
                          _lib.texts(c.names), _lib.texts(c.journal), _lib.texts(c.journal_state)[0],
                          lock[0] if lock else "")
    finally:
        lib.Velquist_Store_Check_Free(out)


def salvage_store(path, to) -> SalvageResult:
    """Copies every intact, well-formed record of the store at path, with its
    id, name, source and time, into a new store at ``to`` (which must not
    exist; the same shard size, the id sequence carried over), as ``velquist
    store salvage`` does; what could not be copied is listed in
    ``left_out``. InputError, with nothing written, when it cannot."""
    lib = _lib.lib()
    out = ctypes.POINTER(_lib.Salvage)()
    _lib.check(lib.Velquist_Store_Salvage(_lib.path_bytes(path), _lib.path_bytes(to), ctypes.byref(out)))
    try:
        s = out.contents
        return SalvageResult(s.copied, s.shard_size, bool(s.shard_size_unknown),
                             _problems(s.left_out_first_ids, s.left_out_last_ids, s.left_out_names, s.left_out_what,
                                       s.left_out_count))
    finally:
        lib.Velquist_Store_Salvage_Free(out)


def _say_on_stderr(text: str) -> None:
    sys.stderr.write("velquist.Store: %s\n" % text)
    sys.stderr.flush()


class Store:
    """A gallery store (docs/store.md), through the store's own library.
    Created, with ``shard_size`` (default and at most 100,000), when
    ``path`` does not exist and ``create`` is true: built under a temporary
    name beside ``path`` and linked into place without replacing anything,
    so ``path`` is absent or a whole store at every moment (when another
    process created it meanwhile, that store is opened). A 0-byte file or an
    SQLite file without tables is a store never created, as for the program.
    Every change is one transaction; a name already held, a name given twice
    or a record not of 512 bytes raises InputError with the store unchanged;
    a damaged store raises StoreDamaged and is never written.

    ``say`` gets what the store has to say, one line at a time: a write that
    waits for another writer (after a second), a store upgraded to format
    version 2. By default it goes to stderr; None says nothing. A write
    waits ``busy_timeout`` seconds for another writer, then fails."""

    def __init__(self, path, shard_size: Optional[int] = None, create: bool = True,
                 say: Optional[Callable[[str], None]] = _say_on_stderr, busy_timeout: float = _BUSY_TIMEOUT_S):
        self.path = os.fspath(path)
        if isinstance(self.path, bytes):
            self.path = os.fsdecode(self.path)
        if shard_size is not None and (isinstance(shard_size, bool) or not isinstance(shard_size, int)
                                       or not 1 <= shard_size <= MAX_GALLERY):
            raise BadArgument(Status.BAD_ARGUMENT, "shard_size %r: 1..%d" % (shard_size, MAX_GALLERY))
        if not isinstance(busy_timeout, (int, float)) or not 0 <= busy_timeout <= 86400:
            raise BadArgument(Status.BAD_ARGUMENT, "busy_timeout %r: 0..86400 seconds" % (busy_timeout,))
        self._lib = _lib.lib()
        self._mutex = threading.RLock()
        self._handle = ctypes.c_void_p()
        self._say = say

        def said(text, size, context):
            if self._say is not None:
                self._say(ctypes.string_at(text, size).decode("utf-8", "backslashreplace"))

        self._said = _lib.SAY(said)   # kept as long as the store: the library calls it
        options = _lib.Options(1 if create else 0, shard_size or 0, max(1, int(busy_timeout * 1000)), self._said, None)
        created = _i32(0)
        _lib.check(self._lib.Velquist_Store_Open(_lib.path_bytes(self.path), ctypes.byref(options),
                                                 ctypes.byref(self._handle), ctypes.byref(created)))
        self.created = bool(created.value)

    def _run(self, function: str, *args) -> int:
        """A call of the library on this store's handle: one at a time (one
        open store is used by one thread at a time)."""
        with self._mutex:
            if not self._handle:
                raise InputError(-3, "%s: the store is closed" % self.path)
            return getattr(self._lib, function)(self._handle, *args)

    def close(self):
        with self._mutex:
            if self._handle:
                self._lib.Velquist_Store_Close(self._handle)
                self._handle = ctypes.c_void_p()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _facts(self) -> "_lib.Facts":
        facts = _lib.Facts()
        _lib.check(self._run("Velquist_Store_Facts", ctypes.byref(facts)))
        return facts

    @property
    def format_version(self) -> int:
        """1 (no checksums; upgraded by the first write) or 2."""
        return self._facts().format_version

    @property
    def shard_size(self) -> int:
        return self._facts().shard_size

    @property
    def generation(self) -> int:
        """+1 by every add or remove."""
        return self._facts().generation

    def dedupe_state(self) -> DedupeState:
        """The dedupe recorded in the store and its mark, as ``velquist store
        info`` says them."""
        f = self._facts()
        if not f.run_present:
            return DedupeState(f.deduped_through, None, None, False, 0, 0, 0)
        return DedupeState(f.deduped_through, f.run_level, _lib.KINDS[f.run_kind], bool(f.run_finished),
                           f.run_generation, f.run_probes_done, f.run_new_after)

    def upgrade(self) -> bool:
        """Upgrades a store of format version 1 to version 2 (a checksum of
        every record and its name) in one transaction, as ``velquist store
        upgrade`` does; True when it upgraded, False when it was of version 2
        already. The first write of a version-1 store does the same."""
        upgraded = _i32(0)
        _lib.check(self._run("Velquist_Store_Upgrade", ctypes.byref(upgraded)))
        return bool(upgraded.value)

    def add(self, records: Records, names: Sequence[Union[str, bytes]], source: str = "python") -> List[int]:
        """Adds the records under the names (one each, str or bytes) in one
        transaction; returns their ids. Malformed records are stored: they
        score 0 in every search."""
        items = _split(records) if isinstance(records, (bytes, bytearray, memoryview)) else [bytes(r) for r in records]
        names = list(names)
        if len(names) != len(items):
            raise BadArgument(Status.BAD_ARGUMENT, "%d names for %d records" % (len(names), len(items)))
        for k, (r, n) in enumerate(zip(items, names)):
            if not isinstance(n, (str, bytes, bytearray, memoryview)):
                raise BadArgument(Status.BAD_ARGUMENT, "name %d is %r, not str or bytes" % (k, n))
            if len(r) != RECORD_BYTES:
                raise InputError(-3, "record %d (%s) has %d bytes, not %d" % (k, _lib.name_text(_lib.name_bytes(n)),
                                                                               len(r), RECORD_BYTES))
        given = _lib.NameList(names)
        ids = (ctypes.c_int64 * max(len(items), 1))()
        _lib.check(self._run("Velquist_Store_Add", b"".join(items), ctypes.byref(given.list),
                                                 _lib.name_bytes(source), ids))
        return list(ids[:len(items)])

    def remove(self, names: Sequence[Union[str, bytes]]) -> None:
        """Removes the records of the names (str or bytes) in one
        transaction; InputError, with nothing removed, when one is not in
        the store."""
        given = _lib.NameList(list(names))
        _lib.check(self._run("Velquist_Store_Remove", ctypes.byref(given.list)))

    def _records(self, names_only: bool) -> List[StoredRecord]:
        out = ctypes.POINTER(_lib.Records)()
        _lib.check(self._run("Velquist_Store_Records", 1 if names_only else 0, ctypes.byref(out)))
        try:
            r = out.contents
            data = b"" if names_only else ctypes.string_at(r.records, r.count * RECORD_BYTES)
            names = _lib.items(r.names)
            return [StoredRecord(r.ids[k], _lib.name_text(names[k]),
                                 b"" if names_only else data[k * RECORD_BYTES:(k + 1) * RECORD_BYTES])
                    for k in range(r.count)]
        finally:
            self._lib.Velquist_Store_Records_Free(out)

    def records(self) -> List[StoredRecord]:
        """The records in id order, the order the shards cut; StoreDamaged
        when one does not match its checksum."""
        return self._records(False)

    def names(self) -> List[str]:
        """The names in id order (every record checked, as records() does)."""
        return [r.name for r in self._records(True)]

    def ids(self) -> Dict[str, int]:
        """The id of each name (every record checked, as records() does)."""
        return {r.name: r.id for r in self._records(True)}

    def search(self, probe, level: int = 3, threads: Optional[int] = None) -> List[ShardResult]:
        """The library's search of the probe on each shard, in shard order,
        as ``velquist search --store`` runs it, each match with its score
        (``ShardResult.scores``); a malformed probe raises ProbeMalformed, as
        the program refuses one."""
        p = _record(probe)
        if isinstance(level, bool) or not isinstance(level, int) or not 0 <= level <= 7:
            raise BadArgument(Status.BAD_ARGUMENT, "level %r: the levels are 0..7" % (level,))
        _check_probe(p)
        out = ctypes.POINTER(_lib.Search)()
        _lib.check(self._run("Velquist_Store_Search", p, level, _workers(threads), ctypes.byref(out)))
        try:
            found = out.contents
            return [ShardResult(s.shard, s.first_id, s.last_id, Status(s.status), list(s.ids[:s.count]),
                                list(s.scores[:s.count]))
                    for s in found.shards[:found.shard_count]]
        finally:
            self._lib.Velquist_Store_Search_Free(out)

    def dedupe(self, level: Optional[int] = None, threads: Optional[int] = None, *, new: bool = False,
               both_ways: bool = False, resume: bool = False,
               progress: Optional[Callable[[int, int], None]] = None) -> DedupeResult:
        """Every duplicate pair of the store (ids a < b), as ``velquist dedupe
        --store`` gives them, and the run recorded in the store as that
        command records it: one dedupe of a store at a time (StoreBusy when
        another runs), its progress committed in batches, and a finished run
        marks the store deduped through its highest id.

        ``level`` 0..7 (None: 3, or with ``resume`` the run's own); ``new``:
        search only the records added since the last finished dedupe, and
        keep the pairs with one of them; ``both_ways`` (with ``new``): also
        search the older records again against the shards that hold new
        ones, which gives exactly the pairs with a new record that a full
        dedupe lists; ``resume``: continue the interrupted run recorded in
        the store (DedupeRefused when it is of another level, or of ``new``
        runs another kind, or its records changed). ``progress(done,
        total)`` is called after each batch of probes is committed; an
        exception it raises (KeyboardInterrupt too, from a Ctrl-C while the
        run goes on) stops the run there and is raised, and ``resume``
        continues it. Raises
        StoreChanged, as that command stops, when an add or remove was
        committed to the store while it ran."""
        if level is not None and (isinstance(level, bool) or not isinstance(level, int) or not 0 <= level <= 7):
            raise BadArgument(Status.BAD_ARGUMENT, "level %r: the levels are 0..7" % (level,))
        if both_ways and not new:
            raise BadArgument(Status.BAD_ARGUMENT, "both_ways goes with new")

        raised = []

        # An exception of progress (KeyboardInterrupt too) stops the run
        # after the batch committed, and is raised here.
        def progressed(done, total, context):
            try:
                if progress is not None:
                    progress(done, total)
                return 0
            except BaseException as e:
                raised.append(e)
                return 1

        callback = _lib.PROGRESS(progressed)
        options = _lib.DedupeOptions(-1 if level is None else level, bool(new), bool(both_ways), bool(resume),
                                     _workers(threads), callback, None)
        out = ctypes.POINTER(_lib.Dedupe)()
        status = self._run("Velquist_Store_Dedupe", ctypes.byref(options), ctypes.byref(out))
        if status == _lib.STOPPED and raised:
            raise raised[0]
        _lib.check(status)
        try:
            d = out.contents
            pairs = [DuplicatePair(p.a, p.b, p.score_ab, p.score_ba) for p in d.pairs[:d.pair_count]]
            limited, start = [], 0
            for k in range(d.limited_count):
                end = d.limited_ends[k]
                limited.append((d.limited_ids[k], list(d.limited_shards[start:end])))
                start = end
            members = list(d.group_members[:d.group_ends[d.group_count - 1]]) if d.group_count else []
            member_names = [_lib.name_text(n) for n in _lib.items(d.member_names)]
            groups, group_names, start = [], [], 0
            for k in range(d.group_count):
                end = d.group_ends[k]
                groups.append(members[start:end])
                group_names.append(member_names[start:end])
                start = end
            reasons = _lib.texts(d.malformed_reasons)
            malformed = [(d.malformed_ids[k], reasons[k]) for k in range(d.malformed_count)]
            return DedupeResult(pairs, limited, groups, group_names, malformed, d.level, _lib.KINDS[d.kind],
                                d.new_after, d.new_records)
        finally:
            self._lib.Velquist_Store_Dedupe_Free(out)

    def check(self) -> StoreCheck:
        """Every check of ``velquist store check`` (see check_store)."""
        return check_store(self.path)

    def salvage(self, to) -> SalvageResult:
        """The intact records copied into a new store at ``to`` (see
        salvage_store)."""
        return salvage_store(self.path, to)
