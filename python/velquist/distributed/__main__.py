"""python3 -m velquist.distributed dedupe STORE (--scheduler ADDRESS | --local N) ...

velquist dedupe --store on a Dask cluster: the same pairs, printed the same
way (lines, --csv or --json, --groups), the same notes on stderr.
"""

import functools
import os
import sys
from typing import List, Optional

HELP = """\
usage: python3 -m velquist.distributed dedupe STORE (--scheduler ADDRESS | --local N)
                 [--level N] [--json | --csv] [--groups [ids|names]] [--batch N]
                 [--cached-shards N]

Finds every duplicate pair of a store on a Dask cluster, exactly as
'velquist dedupe --store STORE' does on one machine: each record is searched
as the probe against every shard of the store, itself left out of its own
result, and the pairs are printed in that command's forms, one line per
pair, sorted by a then b:

  a<TAB>b<TAB>score_ab<TAB>score_ba<TAB>name_a<TAB>name_b

where a < b are ids, the pair is listed when a's search reports b or b's
search reports a, and score_ab is the score of b with a as the probe, capped
at 2047. The work is cut into tasks of one shard by one batch of probes;
every worker reads the shards it needs from STORE, which must be at the
same path on every worker's machine (a shared file system). A worker that
dies mid-run has its tasks run again elsewhere: the output is the same.

  --scheduler ADDRESS  the scheduler of a running cluster (tcp://HOST:8786)
  --local N            start a cluster of N worker processes (one thread
                       each) on this machine for this run
  --level N            security level 0..7 (default 3)
  --json               one JSON object: the pairs, the probes whose search
                       stopped at the 200th match, the malformed records
                       (a list of {name, id, reason}) and the groups, as
                       velquist dedupe --json
  --csv                a,b,score_ab,score_ba,name_a,name_b rows under that header
  --groups             also the groups the pairs connect, as velquist dedupe
                       --groups prints them (--groups names: the members'
                       names in place of their ids in the group lines)
  --batch N            probes per task (default 1,000)
  --cached-shards N    shards each worker process keeps read and prepared
                       (default 2; each costs up to 100,000 x 2,712 bytes)

The dashboard's address goes to stderr; Dask's progress bar too, when stderr
is a terminal. A search that stopped at its 200th match is listed on stderr
(and in JSON under "result_limit"). This command does not record progress in
the store: a run stopped midway starts again from the beginning.
exit: 0 done; 1 the store is missing, locked, corrupt, not a store, or
      changed during the run; 2 usage; 3 a search returned -1 or -2; 4 the
      output could not be written; 5 the cluster could not be reached or
      could not finish the run
"""

EXIT_DONE, EXIT_BAD_INPUT, EXIT_USAGE, EXIT_SEARCH_STATUS, EXIT_OUTPUT, EXIT_CLUSTER = 0, 1, 2, 3, 4, 5
PREFIX = "velquist dedupe"


class _Usage(Exception):
    pass


class _Failure(Exception):
    def __init__(self, message, code):
        super().__init__(message)
        self.code = code


def _error(message: str) -> None:
    sys.stderr.write("%s: %s\n" % (PREFIX, message))
    sys.stderr.flush()


# The program's text forms of names, by the library's own rule (velquist_enrol.h);
# each name is formed once however many pairs hold it.
@functools.lru_cache(maxsize=None)
def _name_line(name: bytes) -> bytes:
    import velquist
    return velquist._name_text(name, velquist._NAME_LINE)


@functools.lru_cache(maxsize=None)
def _json_string(s: bytes) -> bytes:
    import velquist
    return velquist._name_text(s, velquist._NAME_JSON)


@functools.lru_cache(maxsize=None)
def _json_bytes(s: bytes) -> bytes:
    import velquist
    return velquist._name_text(s, velquist._NAME_JSON_BYTES)


def _json_named(key: bytes, s: bytes) -> bytes:
    """A name's member of a JSON object, "key": its string, and "key_bytes":
    its hex right after it when the string does not give the bytes back."""
    hex_ = _json_bytes(s)
    return b'"%s": %s%s' % (key, _json_string(s), b', "%s_bytes": "%s"' % (key, hex_) if hex_ else b"")


@functools.lru_cache(maxsize=None)
def _csv_field(s: bytes) -> bytes:
    import velquist
    return velquist._name_text(s, velquist._NAME_CSV)


def _plural(n: int, one: str, many: str) -> str:
    return "{:,} {}".format(n, one if n == 1 else many)


def format_dedupe(report, form: str, with_groups: bool, path: bytes, group_names: bool = False) -> bytes:
    """What velquist dedupe --store prints on stdout for the report
    (group_names: --groups names)."""
    import velquist
    import velquist.distributed as vd
    layout = report.layout
    position = {i: k for k, i in enumerate(layout.ids)}
    name = lambda i: layout.names[position[i]]   # noqa: E731
    pairs = report.result.pairs
    found_groups = vd.groups(pairs) if with_groups else []
    out = []
    if form == "text":
        for p in pairs:
            out.append(b"%d\t%d\t%d\t%d\t%s\t%s\n" % (p.a, p.b, p.score_ab, p.score_ba, _name_line(name(p.a)),
                                                    _name_line(name(p.b))))
        for g, members in enumerate(found_groups):
            listed = [_name_line(name(m)) for m in members] if group_names else [b"%d" % m for m in members]
            # Names apart by tabs, which their line form escapes; ids by blanks.
            out.append(b"group\t%d\t%d\t%s\n" % (g, len(members), (b"\t" if group_names else b" ").join(listed)))
        return b"".join(out)
    if form == "csv":
        group_of = {m: g for g, members in enumerate(found_groups) for m in members}
        out.append(b"a,b,score_ab,score_ba,name_a,name_b%s\n" % (b",group" if with_groups else b""))
        for p in pairs:
            out.append(b"%d,%d,%d,%d,%s,%s" % (p.a, p.b, p.score_ab, p.score_ba, _csv_field(name(p.a)),
                                               _csv_field(name(p.b))))
            if with_groups:
                out.append(b",%d" % group_of[p.a])
            out.append(b"\n")
        return b"".join(out)
    out.append(b'{%s, "level": %d, "threshold": %d, "records": %d, "shard_size": %d, "shards": %d, "pairs": ['
               % (_json_named(b"store", path), report.level, velquist.THRESHOLDS[report.level], len(layout.ids),
                  layout.shard_size, len(layout.shards)))
    out.append(b", ".join(b'{"a": %d, "b": %d, "score_ab": %d, "score_ba": %d, %s, %s}'
                          % (p.a, p.b, p.score_ab, p.score_ba, _json_named(b"name_a", name(p.a)),
                             _json_named(b"name_b", name(p.b)))
                          for p in pairs))
    out.append(b'], "result_limit": [')
    out.append(b", ".join(b'{"id": %d, %s, "shards": [%s]}'
                          % (i, _json_named(b"name", name(i)), b", ".join(b"%d" % k for k in shards))
                          for i, shards in report.result.result_limit))
    out.append(b'], "malformed": [')
    out.append(b", ".join(b'{%s, "id": %d, "reason": %s}'
                          % (_json_named(b"name", name(i)), i, _json_string(reason.encode()))
                          for i, reason in report.malformed))
    out.append(b']')
    if with_groups:
        out.append(b', "groups": [%s]' % b", ".join(b"[%s]" % b", ".join(b"%d" % m for m in members)
                                                    for members in found_groups))
        out.append(b', "group_names": [%s]' % b", ".join(b"[%s]" % b", ".join(_json_string(name(m)) for m in members)
                                                         for members in found_groups))
        if any(_json_bytes(name(m)) for members in found_groups for m in members):
            hexes = lambda m: b'"%s"' % _json_bytes(name(m)) if _json_bytes(name(m)) else b"null"   # noqa: E731
            out.append(b', "group_names_bytes": [%s]' % b", ".join(b"[%s]" % b", ".join(hexes(m) for m in members)
                                                                   for members in found_groups))
    out.append(b"}\n")
    return b"".join(out)


def format_notes(report, with_groups: bool) -> bytes:
    """What velquist dedupe --store prints on stderr after the output."""
    import velquist.distributed as vd
    layout = report.layout
    position = {i: k for k, i in enumerate(layout.ids)}
    out = []
    for i, shards in report.result.result_limit:
        out.append(b"%s: note: %d (%s): the search of shard%s %s stopped at the 200th match; its pairs are those it "
                   b"reported\n" % (PREFIX.encode(), i, _name_line(layout.names[position[i]]),
                                    b"" if len(shards) == 1 else b"s", b", ".join(b"%d" % k for k in shards)))
    line = "%s: %s among %s (level %d, %s)" % (PREFIX, _plural(len(report.result.pairs), "pair", "pairs"),
                                               _plural(len(layout.ids), "record", "records"), report.level,
                                               _plural(len(layout.shards), "shard", "shards"))
    if with_groups:
        line += ", " + _plural(len(vd.groups(report.result.pairs)), "group", "groups")
    if report.result.result_limit:
        line += "; %s stopped at the 200th match" % _plural(len(report.result.result_limit), "probe's search",
                                                             "probes' searches")
    out.append(line.encode() + b"\n")
    if report.malformed:
        out.append(("%s: note: %s, which score 0 and find nothing\n"
                    % (PREFIX, _plural(len(report.malformed), "malformed record", "malformed records"))).encode())
    return b"".join(out)


class _Arguments:
    VALUES = ("--scheduler", "--local", "--level", "--batch", "--cached-shards")
    FLAGS = ("--json", "--csv")
    # Options whose value may be left out: the next argument is theirs only when it is one of these words.
    OPTIONAL = {"--groups": ("ids", "names")}

    def __init__(self, argv: List[str]):
        self.options = {}
        self.positional = []
        only_positional = False
        k = 0
        while k < len(argv):
            a = argv[k]
            k += 1
            if only_positional or len(a) < 2 or not a.startswith("-"):
                self.positional.append(a)
                continue
            if a == "--":
                only_positional = True
                continue
            value = None
            if a.startswith("--") and "=" in a:
                a, value = a.split("=", 1)
            if a in self.OPTIONAL:
                if value is None:
                    value = ""
                    if k < len(argv) and argv[k] in self.OPTIONAL[a]:
                        value = argv[k]
                        k += 1
                self.options[a] = value
            elif a in self.VALUES:
                if value is None:
                    if k >= len(argv):
                        raise _Usage("%s needs a value (see --help)" % a)
                    value = argv[k]
                    k += 1
                self.options[a] = value   # the last one counts
            elif a in self.FLAGS and value is None:
                self.options[a] = ""
            else:
                raise _Usage("unknown option %s (see --help)" % a)

    def has(self, name: str) -> bool:
        return name in self.options

    def integer(self, name: str, lo: int, hi: int, otherwise: Optional[int]) -> Optional[int]:
        if name not in self.options:
            return otherwise
        text = self.options[name]
        try:
            v = int(text, 10)
        except ValueError:
            v = None
        if v is None or text.strip() != text or not lo <= v <= hi:
            raise _Usage('%s must be an integer %d..%d, not "%s"' % (name, lo, hi, text))
        return v


def _wants_help(argv: List[str]) -> bool:
    for a in argv:
        if a == "--":
            return False
        if a in ("--help", "-h"):
            return True
    return False


def _connect(args: _Arguments):
    """The client, and the cluster this run started (or None)."""
    from dask.distributed import Client, LocalCluster
    if args.has("--local"):
        n = args.integer("--local", 1, 1024, None)
        try:
            cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True)
        except Exception as e:
            raise _Failure("a local cluster of %d workers could not be started: %s" % (n, e), EXIT_CLUSTER)
        return Client(cluster), cluster
    address = args.options["--scheduler"]
    try:
        return Client(address, timeout="30s"), None
    except Exception as e:
        raise _Failure("the scheduler at %s could not be reached: %s" % (address, e or type(e).__name__),
                       EXIT_CLUSTER)


def _dedupe(argv: List[str]) -> int:
    args = _Arguments(argv)
    level = args.integer("--level", 0, 7, 3)
    batch = args.integer("--batch", 1, 100000, None)
    cached = args.integer("--cached-shards", 0, 1024, None)
    if args.has("--local"):
        args.integer("--local", 1, 1024, None)
    if args.has("--json") and args.has("--csv"):
        raise _Usage("give --json or --csv, not both")
    if args.has("--scheduler") == args.has("--local"):
        raise _Usage("give --scheduler ADDRESS or --local N (see --help)")
    if len(args.positional) != 1:
        raise _Usage("give one STORE (see --help)" if not args.positional
                     else 'unexpected argument "%s"' % args.positional[1])
    path = args.positional[0]
    form = "json" if args.has("--json") else "csv" if args.has("--csv") else "text"
    if args.options.get("--groups", "") not in ("", "ids", "names"):
        raise _Usage('--groups takes ids or names, not "%s"' % args.options["--groups"])

    import velquist
    import velquist.distributed as vd
    options = {}
    if batch is not None:
        options["batch"] = batch
    if cached is not None:
        options["cached_shards"] = cached
    # The store is read before any cluster starts: a missing or broken one
    # is said at once.
    try:
        vd.read_layout(path)
    except vd.StoreError as e:
        raise _Failure(str(e), EXIT_BAD_INPUT)
    client, cluster = _connect(args)
    try:
        sys.stderr.write("%s: dashboard at %s\n" % (PREFIX, client.dashboard_link))
        sys.stderr.flush()
        try:
            report = vd.run_dedupe(client, path, level, progress=sys.stderr.isatty(), **options)
        except vd.StoreError as e:
            raise _Failure(str(e), EXIT_BAD_INPUT)
        except vd.ClusterError as e:
            raise _Failure(str(e), EXIT_CLUSTER)
        except (velquist.NoMemory, velquist.BadArgument) as e:
            raise _Failure(str(e), EXIT_SEARCH_STATUS)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    text = format_dedupe(report, form, args.has("--groups"), os.fsencode(path),
                         args.options.get("--groups") == "names")
    try:
        sys.stdout.buffer.write(text)
        sys.stdout.buffer.flush()
    except OSError:
        raise _Failure("the output could not be written", EXIT_OUTPUT)
    sys.stderr.buffer.write(format_notes(report, args.has("--groups")))
    sys.stderr.flush()
    return EXIT_DONE


def _json_error(message: str, code: int) -> None:
    sys.stdout.buffer.write(b'{"error": %s, "exit_code": %d}\n' % (_json_string(message.encode("utf-8", "surrogateescape")), code))
    sys.stdout.flush()


def main(argv: Optional[List[str]] = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] in ("--help", "-h"):
        sys.stdout.write(HELP)
        return EXIT_DONE if argv else EXIT_USAGE
    if argv[0] != "dedupe":
        _error('unknown command "%s": the command is dedupe (see --help)' % argv[0])
        return EXIT_USAGE
    rest = argv[1:]
    if _wants_help(rest):
        sys.stdout.write(HELP)
        return EXIT_DONE
    json_asked = "--json" in rest
    try:
        return _dedupe(rest)
    except _Usage as e:
        _error(str(e))
        code, message = EXIT_USAGE, str(e)
    except _Failure as e:
        _error(str(e))
        code, message = e.code, str(e)
    except KeyboardInterrupt:
        _error("interrupted")
        return 130
    if json_asked:
        _json_error(message, code)
    return code


if __name__ == "__main__":
    sys.exit(main())
