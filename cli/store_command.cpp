// velquist store: a gallery kept in an SQLite store (add, remove, list, info, export).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/sources.h"
#include "gallery/store.h"

namespace velquist {
namespace cli {
namespace {

// Runs the actions of velquist store. Run_Store matches the first argument against a table and
// calls that action's function with the rest; the action parses its own line, does its work
// through the store functions and prints the result. add has the longest path: its request and
// inputs are read and checked before the single call that changes the store, and name clashes and
// malformed records are sorted out on the way. EXIT_DONE is 0, so helpers that return an exit code
// are tested with if (const int code = ...), where a true value means stop.
const char HELP[] =
    "usage: velquist store add STORE INPUT... [--format F] [--keep-going] [--shard-size N] [--recursive]\n"
    "                          [--name NAME | --names-from FILE | --name-by path|relative|basename]\n"
    "                          [--relative-to DIR]\n"
    "       velquist store remove STORE NAME... [--escaped]\n"
    "       velquist store remove STORE --id ID...\n"
    "       velquist store list STORE [--malformed] [--csv | --json]\n"
    "       velquist store info STORE\n"
    "       velquist store export STORE -o GALLERY\n"
    "       velquist store upgrade STORE\n"
    "       velquist store check STORE\n"
    "       velquist store salvage STORE NEW\n"
    "       velquist store audit STORE [--json] [--since T]\n"
    "       velquist store backup STORE COPY\n"
    "\n"
    "A store is one SQLite file holding a gallery over time: records are added\n"
    "and removed, each keeps its id (ascending, never reused) and its unique\n"
    "name. Its shards are its records in id order cut into consecutive shards of\n"
    "the store's shard size; 'velquist search --store' and 'velquist dedupe\n"
    "--store' run the library's search on each shard. docs/store.md gives the\n"
    "schema.\n"
    "\n"
    "  add     adds the records of every INPUT (as 'velquist enroll' reads them;\n"
    "          a folder stands for its files, with --recursive its subfolders'\n"
    "          too) in one transaction: all go in, or none. Creates STORE when\n"
    "          it is missing. Names are those enroll gives (the path, or the\n"
    "          lines of INPUT.names for records, unless an option below names\n"
    "          them). A bad input (unreadable, of no format, a record file of\n"
    "          the wrong size, a name already taken, empty or over 4,096 bytes)\n"
    "          stops the add with the store unchanged. Malformed records are\n"
    "          stored and reported: they score 0 in every search.\n"
    "    --format F      the format of every input (default: found per file)\n"
    "    --keep-going    skip bad inputs and taken names, each with a note; exit 0\n"
    "                    when records were added, 1 when none were\n"
    "    --shard-size N  1..100,000 (default 100,000), for a new store only\n"
    "%s"
    "  remove  removes the records of the names, in one transaction; a name not\n"
    "          in the store stops it with nothing removed\n"
    "    --escaped       each NAME as store list prints it (\\t for a tab, \\\\ for\n"
    "                    a backslash, \\xHH for a byte not of UTF-8, ...)\n"
    "    --id            ID... in place of names: the records of those ids\n"
    "  list    id<TAB>name of every record, in id order (names as enroll\n"
    "          writes them to a .names file: see velquist enroll --help)\n"
    "    --malformed     only the malformed records: id<TAB>name<TAB>reason\n"
    "    --csv           id,name,malformed rows under that header (the reason,\n"
    "                    empty when well-formed)\n"
    "    --json          {\"store\", \"records\": [{\"id\", \"name\", \"malformed\"}]}\n"
    "                    (malformed: the reason, or null)\n"
    "  info    the records, ids, shard size and shards, and the last dedupe run\n"
    "  export  writes the records in id order to GALLERY, their names to\n"
    "          GALLERY.names\n"
    "  upgrade upgrades a store of format version 1 to version 2 (a checksum\n"
    "          of every record and its name); the first write of a version-1\n"
    "          store does the same, with a note\n"
    "  check   SQLite's integrity check, every record's size, checksum and\n"
    "          decoding (malformed records are listed, not counted as damage),\n"
    "          the names and the dedupe journal; exit 0 only when all hold\n"
    "  salvage copies every intact, well-formed record of STORE, with its id\n"
    "          and name, into the new store NEW (same shard size; NEW must not\n"
    "          exist) and lists what it could not copy; exit 0 when every record\n"
    "          was copied, 1 when some were not (NEW holds the rest)\n"
    "  audit   the store's audit trail, in the order it was written: one line\n"
    "          seq, time, actor, client, user, action, outcome, id, generation\n"
    "          and name, apart by tabs (\"-\" for no client or id; the name last,\n"
    "          as list writes it) for every record added or removed and every\n"
    "          write refused in the store (a duplicate, a name taken)\n"
    "    --since T       entries at or after T (UTC: YYYY-MM-DD, YYYY-MM-DDTHH:MM\n"
    "                    or YYYY-MM-DDTHH:MM:SS, Z optional)\n"
    "    --json          {\"store\", \"kept\", \"entries\": [{\"seq\", \"time\",\n"
    "                    \"actor\", \"client\", \"user\", \"action\", \"outcome\",\n"
    "                    \"id\", \"generation\", \"name\"}]}\n"
    "  backup  copies STORE as it is at one moment into the new store COPY\n"
    "          (COPY must not exist), while others add, remove, dedupe or serve:\n"
    "          every record with its id and name, the generation, the dedupe\n"
    "          mark and journal (a run in progress is copied unfinished: dedupe\n"
    "          --resume on COPY continues it); COPY is checked as store check\n"
    "          does before it takes its name; exit 0 when COPY is written\n"
    "\n"
    "Two processes may add at once: the second waits for the first's\n"
    "transaction, up to --busy-timeout SECONDS (add, remove and upgrade take\n"
    "it; default 60), saying so after a second (and which dedupe of the store\n"
    "runs, when one does). A process killed during an add leaves the store as\n"
    "it was before or after the add; one killed while it creates a store leaves\n"
    "no store (a new store is built beside STORE and renamed into place). Every\n"
    "write first runs SQLite's quick check and refuses a damaged store; every\n"
    "read checks each record's checksum.\n"
    "exit: 0 done; 1 a bad input (with --keep-going: nothing added), a missing\n"
    "      name, not a store, a damaged store or a failed check (nothing\n"
    "      changed); 2 usage; 4 the gallery could not be written\n";

// Malformed records of one input listed by name; the rest are counted.
constexpr int MALFORMED_LISTED = 10;

int Store_Usage(const char* what) {
    Report_Error("store", "%s (see velquist store --help)", what);
    return EXIT_USAGE;
}

// The options of store add.
struct AddLine {
    // line comes first because the members after it register with it as they are built, in
    // declaration order; the references point at options that line holds.
    CommandLine line{"store add"};
    const FormatOption format{line};
    const Option& shard_size = line.Value("--shard-size");
    const NamingOptions naming{line};
    const BusyTimeoutOption busy_timeout{line};
    const Option& keep_going = line.Flag("--keep-going");
};

// What store add was asked: the store, its inputs and how they are read.
struct AddRequest {
    std::string path;
    std::vector<std::string> given;
    InputFormat format;
    Naming naming;
    long long shard_size = 0;   // 0: the default, or the store's
    // These two flags and format have no starting value: Read_Add_Request sets them, so a request
    // is to be used only after it has returned EXIT_DONE.
    bool keep_going, recursive;
    StoreMessages messages;
};

// Fills the request from the command line without opening the store, so a mistake on the line
// costs nothing. The positional arguments are STORE followed by the inputs: for add s.db a b, path
// is s.db and given holds a and b.
int Read_Add_Request(int argc, char** argv, AddRequest& out) {
    AddLine o;
    if (!o.line.Parse(argc, argv) || !Writer_Messages(o.busy_timeout, out.messages) || !o.format.Read(&out.format))
        return EXIT_USAGE;
    if (const int code = o.naming.Read(out.naming)) return code;
    // 0 cannot be asked for, since the range starts at 1, which leaves 0 free to mean that
    // --shard-size was absent.
    if (!Integer_Option(o.shard_size, 1, DEFAULT_SHARD_SIZE, &out.shard_size, "store add")) return EXIT_USAGE;
    const std::vector<std::string>& positional = o.line.Positional();
    if (positional.size() < 2) return Store_Usage("add: give STORE and at least one INPUT");
    out.path = positional[0];
    out.given.assign(positional.begin() + 1, positional.end());
    out.keep_going = o.keep_going.Given();
    out.recursive = o.naming.recursive.Given();
    return EXIT_DONE;
}

// A store that exists keeps the shard size it was made with. An exit code.
int Check_Shard_Size(const AddRequest& r) {
    Store store;
    std::string error;
    if (!Open_Store(r.path, store, error, r.messages)) {
        Report_Error("store add", "%s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    // The size is copied out and the store closed again at once, so it is not held open while the
    // inputs are read.
    const int64_t held = store.shard_size;
    Close_Store(store);
    // A request without --shard-size is 0 and passes. Asking for the size the store has passes
    // too; against a store of 100,000, --shard-size 50000 is a usage error.
    if (r.shard_size && r.shard_size != held) {
        Report_Error("store add", "--shard-size %lld: %s has shard size %s, set when it was created", r.shard_size,
                     r.path.c_str(), Thousands(held).c_str());
        return EXIT_USAGE;
    }
    return EXIT_DONE;
}

// The records of the inputs, read before the store is touched.
struct AddedRecords {
    std::vector<StoreInput> records;
    // bad counts unreadable inputs, refused names and taken names together, and Print_Added adds
    // those the store skipped. read_inputs counts inputs that could be read, also when none of
    // their records was kept.
    std::size_t malformed = 0, read_inputs = 0, bad = 0;
};

// The records of one input, its name clashes and malformed records said;
// false when it stops the add.
bool Take_Input(const Input& input, const Conversion& c, bool keep_going, std::set<std::string>& names,
                Progress& progress, AddedRecords& out) {
    // Counts the malformed records of this input alone, so the limit on listed names starts afresh
    // with the next input.
    std::size_t listed = 0;
    for (std::size_t k = 0; k < c.templates.size(); ++k) {
        const EnrolledTemplate& t = c.templates[k];
        // The refusal comes before the insert into names, so a name that cannot be stored does not
        // count as taken. With --keep-going just this record is dropped and the rest of the input
        // goes on.
        if (const std::string refusal = Name_Refusal(t.name); !refusal.empty()) {
            Interrupt_Progress(progress);
            // A record with no name is shown by its place in the input: the third record of a.bin
            // is a.bin[2].
            Report_Error("store add", "%s: %s",
                         t.name.empty() ? (input.path + "[" + std::to_string(k) + "]").c_str() : Name_Shown(t.name).c_str(),
                         refusal.c_str());
            ++out.bad;
            if (!keep_going) return false;
            continue;
        }
        // insert gives false in second when the name is there already, so one call both tests and
        // records it. This finds clashes among the inputs, which Add_To_Store expects to be gone;
        // clashes with names in the store are left to it.
        if (!names.insert(t.name).second) {
            Interrupt_Progress(progress);
            Report_Error("store add", "%s: the name is taken: an earlier input has it", Name_Line(t.name).c_str());
            ++out.bad;
            if (!keep_going) return false;
            continue;
        }
        const std::string reason = Malformed_Reason(t.record);
        // A malformed record is noted and still added, and it does not count as bad.
        if (!reason.empty()) {
            Interrupt_Progress(progress);
            // listed goes up for records past the limit too, since it is raised as it is compared.
            // With 12 malformed records ten are named and the note after the loop says 2 more.
            if (listed++ < std::size_t(MALFORMED_LISTED))
                Report_Note("store add", "%s: malformed: %s", Name_Line(t.name).c_str(), reason.c_str());
            ++out.malformed;
        }
        // k is the record's place in its input, so records dropped above leave gaps in the stored
        // source index.
        out.records.push_back(StoreInput{t.record, t.name, input.path, int64_t(k)});
    }
    if (listed > std::size_t(MALFORMED_LISTED))
        Report_Note("store add", "%s: %zu more malformed records", input.path.c_str(),
                    listed - std::size_t(MALFORMED_LISTED));
    return true;
}

// Reads every input; false when one stops the add.
bool Read_Inputs(const std::vector<Input>& inputs, const AddRequest& r, AddedRecords& out) {
    // One set serves the whole command, so a clash is found across inputs as well as within one.
    std::set<std::string> names;
    Progress progress = Start_Progress("reading", (long long)inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Conversion c;
        const bool read = Read_Templates(inputs[i].path, r.format, c, inputs[i].name);
        if (!read || !c.notes.empty()) Interrupt_Progress(progress);
        Print_Notes(c.notes);
        if (!read) {
            Report_Error("store add", "%s", c.error.c_str());
            ++out.bad;
            if (!r.keep_going) return false;
            continue;
        }
        ++out.read_inputs;
        // False here comes from a refused or taken name without --keep-going, and drops everything
        // read so far because nothing has reached the store.
        if (!Take_Input(inputs[i], c, r.keep_going, names, progress, out)) return false;
        Advance_Progress(progress, (long long)(i + 1));
    }
    Finish_Progress(progress);
    return true;
}

// read is not const: the names the store skipped are added to read.bad, which Run_Add reads
// afterwards for its exit code. Calling this before that test is therefore part of the result.
void Print_Added(const AddRequest& r, const AddResult& result, AddedRecords& read) {
    if (result.upgraded)
        Report_Note("store add", "upgraded %s to format version %d", r.path.c_str(), STORE_FORMAT_VERSION);
    for (const std::string& s : result.skipped) Report_Note("store add", "skipped %s", s.c_str());
    read.bad += result.skipped.size();
    std::fprintf(stderr, "velquist store add: %s from %s added to %s%s (ids %lld..%lld); it holds %s",
                 Plural(result.added, "record", "records").c_str(),
                 Plural((long long)read.read_inputs, "input", "inputs").c_str(), r.path.c_str(),
                 result.created ? ", a new store" : "", (long long)result.first_id, (long long)result.last_id,
                 Plural(result.records, "record", "records").c_str());
    if (read.bad) std::fprintf(stderr, "; %s skipped", Plural((long long)read.bad, "bad input", "bad inputs").c_str());
    std::fputc('\n', stderr);
    if (read.malformed)
        Report_Note("store add", "%s stored, which score 0 in every search",
                    Plural((long long)read.malformed, "malformed record", "malformed records").c_str());
}

int Run_Add(int argc, char** argv) {
    AddRequest r;
    if (const int code = Read_Add_Request(argc, argv, r)) return code;
    // Asked before anything is read, and kept, so that stop can tell a store that was never there
    // from one left as it was.
    const bool never_created = Store_Never_Created(r.path, r.messages);
    // An existing store's shard size is checked before the inputs are read, so a wrong
    // --shard-size fails early. A new store has no size to disagree with.
    if (!never_created)
        if (const int code = Check_Shard_Size(r)) return code;
    // The ending shared by the bad-input failures after this point. It asks again whether the
    // store exists, since another process may have created it meanwhile; in that case the message
    // says unchanged and not that no store was made.
    const auto stop = [&]() {
        if (never_created && Store_Never_Created(r.path, r.messages))
            std::fprintf(stderr, "velquist store add: nothing added; no store made at %s\n", r.path.c_str());
        else
            std::fprintf(stderr, "velquist store add: nothing added; %s unchanged\n", r.path.c_str());
        return EXIT_BAD_INPUT;
    };
    std::vector<Input> inputs;
    AddedRecords read;
    // Bad inputs found while gathering are counted in read.bad as well. A usage error goes back as
    // it is, without the line saying nothing was added.
    if (const int code = Gather_Inputs(r.given, r.recursive, r.naming, r.keep_going, "store add", inputs, read.bad))
        return code == EXIT_BAD_INPUT ? stop() : code;
    if (!Read_Inputs(inputs, r, read)) return stop();
    if (read.records.empty()) {
        Report_Error("store add", "no records to add");
        return stop();
    }
    AddResult result;
    std::string error;
    const AuditWho who{AuditActor::PROGRAM, "", "", "store add", nullptr};
    // The one step that changes the store. It takes the records together, so a failure here leaves
    // the store unchanged and stop's words hold.
    if (!Add_To_Store(r.path, read.records, r.shard_size, r.keep_going, who, result, error, r.messages)) {
        Report_Error("store add", "%s", error.c_str());
        return stop();
    }
    Print_Added(r, result, read);
    // With --keep-going an add that added records is done; the notes say what was skipped.
    return read.bad && !r.keep_going ? EXIT_BAD_INPUT : EXIT_DONE;
}

// Opens the store of a command that takes STORE first; an exit code, EXIT_DONE when open.
int Open_Named_Store(const std::vector<std::string>& positional, const char* command, std::size_t least,
                     const char* usage, Store& store, const StoreMessages& messages = StoreMessages()) {
    // Tested before positional[0] is touched, so a line without STORE is a usage error. On
    // EXIT_DONE the store is open and closing it falls to the caller.
    if (positional.size() < least) {
        Report_Error(command, "give %s (see velquist store --help)", usage);
        return EXIT_USAGE;
    }
    std::string error;
    if (!Open_Store(positional[0], store, error, messages)) {
        Report_Error(command, "%s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    return EXIT_DONE;
}

// What store remove was asked to remove: names as given, names in their
// line form (--escaped) or ids (--id). An exit code, EXIT_DONE when they hold.
int Read_Removed(const std::vector<std::string>& given, bool escaped, bool by_id, std::vector<std::string>& names,
                 std::vector<int64_t>& ids) {
    // An id is a number and has no escaped form, so the two options exclude each other.
    if (escaped && by_id) {
        Report_Error("store remove", "give --id or --escaped, not both (see velquist store --help)");
        return EXIT_USAGE;
    }
    for (const std::string& g : given) {
        if (by_id) {
            // The argument is wrapped as an --id option so that Integer_Option applies its range
            // and wording to it: 0 or a word is a usage error.
            Option id{"--id", g, true};
            long long value = 0;
            if (!Integer_Option(id, 1, INT64_MAX, &value, "store remove")) return EXIT_USAGE;
            ids.push_back(int64_t(value));
        } else if (!escaped) {
            names.push_back(g);
        } else {
            // Undoes the form store list prints: a\tb, typed with a backslash and a t, becomes a
            // name holding a tab. The first argument that cannot be undone ends the command,
            // before the store is opened.
            std::string name;
            if (!Name_From_Line(g, name)) {
                Report_Error("store remove", "--escaped: \"%s\" holds a backslash that starts none of \\\\, "
                             "\\t, \\n, \\r, \\xHH (give a name as store list prints it)", g.c_str());
                return EXIT_USAGE;
            }
            names.push_back(name);
        }
    }
    return EXIT_DONE;
}

int Run_Remove(int argc, char** argv) {
    CommandLine line("store remove");
    const BusyTimeoutOption busy_timeout{line};
    const Option& by_id = line.Flag("--id");
    const Option& escaped = line.Flag("--escaped");
    StoreMessages messages;
    if (!line.Parse(argc, argv) || !Writer_Messages(busy_timeout, messages)) return EXIT_USAGE;
    const std::vector<std::string>& positional = line.Positional();
    std::vector<std::string> names;
    std::vector<int64_t> ids;
    // The names or ids are read before the store is opened, so a bad one touches nothing. With
    // fewer than two arguments this is skipped and Open_Named_Store reports what is missing.
    if (positional.size() >= 2)
        if (const int code = Read_Removed({positional.begin() + 1, positional.end()}, escaped.Given(),
                                          by_id.Given(), names, ids))
            return code;
    Store store;
    if (const int code = Open_Named_Store(positional, "store remove", 2,
                                          by_id.Given() ? "STORE and at least one ID" : "STORE and at least one NAME",
                                          store, messages))
        return code;
    std::string error;
    const AuditWho who{AuditActor::PROGRAM, "", "", "store remove", nullptr};
    // Either call takes the whole list at once: when it fails nothing was removed, which the
    // message below relies on.
    const bool removed = by_id.Given() ? Remove_Ids_From_Store(store, ids, who, error)
                                       : Remove_From_Store(store, names, who, error);
    int64_t left = 0;
    const bool counted = removed && Count_Records(store, left, error);
    Close_Store(store);
    if (!removed) {
        Report_Error("store remove", "%s", error.c_str());
        std::fprintf(stderr, "velquist store remove: nothing removed; %s unchanged\n", positional[0].c_str());
        return EXIT_BAD_INPUT;
    }
    // The store's fields are read after the close here and in other actions, so Close_Store has to
    // leave them as they are.
    if (store.upgraded)
        Report_Note("store remove", "upgraded %s to format version %d", positional[0].c_str(), STORE_FORMAT_VERSION);
    // An argument given twice removes one record: for ids 7 7 9 the set holds two, and the message
    // says 2 records.
    const std::size_t distinct = by_id.Given() ? std::set<int64_t>(ids.begin(), ids.end()).size()
                                               : std::set<std::string>(names.begin(), names.end()).size();
    // The removal has gone through by now, so the message says so although the exit code reports a
    // failure.
    if (!counted) {
        Report_Error("store remove", "%s removed from %s, but it cannot be read back: %s",
                     Plural((long long)distinct, "record", "records").c_str(), positional[0].c_str(),
                     error.c_str());
        return EXIT_BAD_INPUT;
    }
    std::fprintf(stderr, "velquist store remove: %s removed from %s; it holds %s\n",
                 Plural((long long)distinct, "record", "records").c_str(), positional[0].c_str(),
                 Plural((long long)left, "record", "records").c_str());
    return EXIT_DONE;
}

// The records as store list prints them: all or only the malformed, as
// lines, CSV or JSON.
void Print_List(const Source& s, bool only_malformed, bool csv, bool json) {
    // listed_json is null unless JSON was asked for, and the loop uses it as the switch: JSON
    // first, then CSV, then plain lines.
    Json doc;
    Json* listed_json = nullptr;
    if (json) {
        Put_Name(doc, "store", s.path);
        // The pointer reaches into doc, so doc gets no further keys while the loop runs.
        listed_json = &(doc["records"] = Json::array());
    } else if (csv) {
        std::printf("id,name,malformed\n");
    }
    for (std::size_t k = 0; k < s.records.size(); ++k) {
        const long long id = (long long)s.ids[k];
        const std::string& name = s.names[k];
        const std::string reason = Malformed_Reason(s.records[k]);
        if (only_malformed && reason.empty()) continue;
        if (listed_json) {
            Json one{{"id", id}};
            Put_Name(one, "name", name);
            // A default Json prints as null, which the help promises for a well-formed record.
            one["malformed"] = reason.empty() ? Json() : Json(reason);
            listed_json->push_back(std::move(one));
        } else if (csv) {
            // The reason column is written for well-formed records too, as an empty field, so the
            // rows keep three columns.
            std::printf("%lld,", id);
            Print_Csv_Field(name);
            std::fputc(',', stdout);
            Print_Csv_Field(reason);
            std::fputc('\n', stdout);
        } else if (only_malformed)
            std::printf("%lld\t%s\t%s\n", id, Name_Line(name).c_str(), reason.c_str());
        else
            std::printf("%lld\t%s\n", id, Name_Line(name).c_str());
    }
    if (listed_json) Print_Json(doc);
}

int Run_List(int argc, char** argv) {
    CommandLine line("store list");
    const Option& malformed = line.Flag("--malformed");
    const Option& csv = line.Flag("--csv");
    const Option& json = line.Flag("--json");
    if (!line.Parse(argc, argv)) return EXIT_USAGE;
    if (line.Positional().size() > 1) return Store_Usage("list takes one STORE");
    if (csv.Given() && json.Given()) return Store_Usage("list: give --csv or --json, not both");
    Store store;
    if (const int code = Open_Named_Store(line.Positional(), "store list", 1, "STORE", store,
                                          Reader_Messages(Say_On_Stderr("store list"))))
        return code;
    Source records;
    // The whole store is loaded before the first line is printed, so a failed read leaves no half
    // list on stdout.
    if (const int code = Load_Store(store, "store list", records)) return code;
    Close_Store(store);
    Print_List(records, malformed.Given(), csv.Given(), json.Given());
    // Output is buffered, so a full disk may show up just at the flush; ferror also catches a
    // write that failed earlier. Without this a cut-off list would exit 0.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        Report_Error("store list", "the output could not be written");
        return EXIT_OUTPUT;
    }
    return EXIT_DONE;
}

// The last dedupe run, the mark a --new run begins after, and the dedupe
// that holds the journal, for info.
void Print_Dedupe_State(const Store& store, const std::vector<StoredRecord>& records, const DedupeRun& run,
                        int64_t through, const JournalHolder& holder) {
    if (!run.present) {
        std::printf("dedupe: none recorded\n");
    } else {
        const char* kind = run.kind == DedupeKind::NEW             ? " --new"
                           : run.kind == DedupeKind::NEW_BOTH_WAYS ? " --new --both-ways"
                                                                   : "";
        std::printf("dedupe: level %d%s", run.level, kind);
        if (run.kind != DedupeKind::FULL) std::printf(" (records after id %lld)", (long long)run.new_after);
        // The generation moves when records are added or removed, so a difference means the run no
        // longer fits the store.
        if (run.generation != store.generation) {
            // Its probes were of other records: a count against today's would mislead.
            std::printf(", stale: it searched generation %lld and the store is at %lld (records were added or "
                        "removed since), %s probes were done; it cannot be resumed\n",
                        (long long)run.generation, (long long)store.generation, Thousands(run.probes_done).c_str());
        } else {
            // How many probes the run has in total depends on its kind. With ids 1..10 and
            // new_after 7, newer is 3: a --new run has 3 probes, a --both-ways or full run 10.
            // With new_after 10 nothing is newer, and both --new kinds have 0.
            int64_t newer = 0;
            for (const StoredRecord& r : records) newer += r.id > run.new_after;
            const int64_t probes = run.kind == DedupeKind::NEW                       ? newer
                                   : run.kind == DedupeKind::NEW_BOTH_WAYS && !newer ? 0
                                                                                    : int64_t(records.size());
            std::printf(", %s of %s probes done, %s\n", Thousands(run.probes_done).c_str(), Thousands(probes).c_str(),
                        run.finished ? "finished" : "unfinished (--resume continues it)");
        }
    }
    // 0 stands for no mark, which works because record ids start at 1.
    if (through) std::printf("deduped through: id %lld (dedupe --new searches the records after it)\n", (long long)through);
    else std::printf("deduped through: none (no dedupe finished; dedupe --new searches every record)\n");
    if (holder.present) {
        // The buffer starts zeroed and gethostname is given one byte less, so the name ends in a
        // zero byte even when it is cut short.
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        std::string state;
        // A process id means something just on its own machine, so the holder is probed only when
        // the hosts agree; otherwise state stays empty. Signal 0 sends nothing and tests whether
        // the process exists, and EPERM means it exists but belongs to someone else.
        if (holder.host == host)
            state = kill(pid_t(holder.pid), 0) == 0 || errno == EPERM
                        ? " (running)"
                        : " (that process is gone: the next dedupe finds its journal stale)";
        std::printf("dedupe lock: %s%s\n", Holder_Text(store.path, holder).c_str(), state.c_str());
    }
}

int Run_Info(int argc, char** argv) {
    CommandLine line("store info");
    if (!line.Parse(argc, argv)) return EXIT_USAGE;
    if (line.Positional().size() > 1) return Store_Usage("info takes one STORE");
    Store store;
    if (const int code = Open_Named_Store(line.Positional(), "store info", 1, "STORE", store,
                                          Reader_Messages(Say_On_Stderr("store info"))))
        return code;
    StoreInfo info;
    // Loaded with names_only, because the shard lines and the dedupe count need just the ids. The
    // template in each entry is zero and not to be used.
    std::vector<StoredRecord> records;
    DedupeRun run;
    int64_t through = 0;
    JournalHolder holder;
    std::string error;
    // The reads stop at the first that fails, so error is that one's message, and no figure is
    // printed until all have succeeded.
    const bool ok = Store_Info(store, info, error) && Load_Store_Records(store, true, records, error) &&
                    Read_Dedupe_Run(store, run, error) && Read_Deduped_Through(store, through, error) &&
                    Read_Journal_Holder(store, holder, error);
    Close_Store(store);
    if (!ok) {
        Report_Error("store info", "%s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    std::printf("store: %s\n", store.path.c_str());
    std::printf("format version: %d%s\n", store.format_version,
                store.format_version < STORE_FORMAT_VERSION ? " (upgraded by the next write, or velquist store upgrade)"
                                                            : "");
    std::printf("created: %s\n", store.created.c_str());
    std::printf("records: %s", Thousands(info.records).c_str());
    if (info.records) std::printf(" (ids %lld..%lld)", (long long)info.first_id, (long long)info.last_id);
    std::printf("; the next added gets id %lld\n", (long long)info.next_id);
    std::printf("malformed records: %s\n", Thousands(info.malformed).c_str());
    std::printf("shard size: %s\n", Thousands(store.shard_size).c_str());
    const int64_t shards = Shard_Count(info.records, store.shard_size);
    std::printf("shards: %lld\n", (long long)shards);
    for (int64_t k = 0; k < shards; ++k) {
        // Shards are cut by position, not by id. With 250,000 records and a shard size of 100,000,
        // shard 2 starts at position 200,000 and ends at min(250,000, 300,000) - 1 = 249,999, so
        // it holds 50,000. Gaps left by removed ids do not count.
        const std::size_t first = std::size_t(k * store.shard_size);
        const std::size_t last = std::min(records.size(), first + std::size_t(store.shard_size)) - 1;
        std::printf("  shard %lld: ids %lld..%lld, %s%s\n", (long long)k, (long long)records[first].id,
                    (long long)records[last].id, Plural((long long)(last - first + 1), "record", "records").c_str(),
                    last - first + 1 >= std::size_t(VELQUIST_PRESCREEN_FROM) ? " (pre-screened)" : "");
    }
    std::printf("file size: %s bytes\n", Thousands(info.file_bytes).c_str());
    std::printf("generation: %lld\n", (long long)store.generation);
    Print_Dedupe_State(store, records, run, through, holder);
    return EXIT_DONE;
}

int Run_Export(int argc, char** argv) {
    CommandLine line("store export");
    // -o wins over --output when both are given.
    const Option& o = line.Value("-o");
    const Option& long_output = line.Value("--output");
    if (!line.Parse(argc, argv)) return EXIT_USAGE;
    // A given -o decides even when its value is empty, so -o "" is a usage error whatever --output
    // says.
    const std::string output = o.Given() ? o.value : long_output.value;
    if (output.empty()) return Store_Usage("export: give -o GALLERY");
    if (line.Positional().size() > 1) return Store_Usage("export takes one STORE");
    Store store;
    if (const int code = Open_Named_Store(line.Positional(), "store export", 1, "STORE", store,
                                          Reader_Messages(Say_On_Stderr("store export"))))
        return code;
    Source stored;
    if (const int code = Load_Store(store, "store export", stored)) return code;
    Close_Store(store);
    // An empty store ends here, before Write_Gallery, so an existing file at the output path is
    // left as it was.
    if (stored.records.empty()) {
        Report_Error("store export", "%s holds no records: nothing written", store.path.c_str());
        return EXIT_BAD_INPUT;
    }
    if (!Write_Gallery(output, stored.records, stored.names)) return EXIT_OUTPUT;
    std::fprintf(stderr, "velquist store export: %s written to %s (names in %s)\n",
                 Plural((long long)stored.records.size(), "record", "records").c_str(), output.c_str(),
                 Names_Path(output).c_str());
    return EXIT_DONE;
}

int Run_Upgrade(int argc, char** argv) {
    CommandLine line("store upgrade");
    const BusyTimeoutOption busy_timeout{line};
    StoreMessages messages;
    if (!line.Parse(argc, argv) || !Writer_Messages(busy_timeout, messages)) return EXIT_USAGE;
    if (line.Positional().size() > 1) return Store_Usage("upgrade takes one STORE");
    Store store;
    if (const int code = Open_Named_Store(line.Positional(), "store upgrade", 1, "STORE", store, messages))
        return code;
    // upgraded tells a store that was changed from one already at the current version. Both are a
    // success, so the command can be repeated.
    bool upgraded = false;
    std::string error;
    const bool ok = Upgrade_Store(store, upgraded, error);
    Close_Store(store);
    if (!ok) {
        Report_Error("store upgrade", "%s", error.c_str());
        std::fprintf(stderr, "velquist store upgrade: %s unchanged\n", store.path.c_str());
        return EXIT_BAD_INPUT;
    }
    if (upgraded)
        std::fprintf(stderr, "velquist store upgrade: upgraded %s to format version %d\n", store.path.c_str(),
                     STORE_FORMAT_VERSION);
    else
        std::fprintf(stderr, "velquist store upgrade: %s is of format version %d already; nothing changed\n",
                     store.path.c_str(), STORE_FORMAT_VERSION);
    return EXIT_DONE;
}

// "record 12 (name)", or "ids 40..47" for a range of unreadable ids.
std::string Problem_Subject(const RecordProblem& p) {
    // last_id equals id for a single record; a difference marks a range, which is shown without a
    // name.
    if (p.last_id != p.id) return "ids " + std::to_string(p.id) + ".." + std::to_string(p.last_id);
    return "record " + std::to_string(p.id) + (p.name.empty() ? "" : " (" + Name_Line(p.name) + ")");
}

// The records part of store check: those intact and damaged, and the
// malformed; each failed part named in failed.
void Print_Checked_Records(const StoreCheck& c, std::vector<std::string>& failed) {
    // Malformed records are counted among the intact: their bytes are as stored, so they do not
    // add to failed.
    std::size_t malformed = 0;
    for (const CheckedRecord& r : c.intact) malformed += !r.malformed.empty();
    std::printf("records: %s intact", Thousands((long long)c.intact.size()).c_str());
    if (!c.intact.empty())
        std::printf(" (ids %lld..%lld)", (long long)c.intact.front().stored.id, (long long)c.intact.back().stored.id);
    std::printf("%s\n", c.damaged.empty() ? "; sizes and checksums hold"
                                           : ("; " + Thousands((long long)c.damaged.size()) + " damaged").c_str());
    for (const RecordProblem& p : c.damaged) std::printf("  %s: %s\n", Problem_Subject(p).c_str(), p.what.c_str());
    if (!c.damaged.empty()) failed.push_back("records");
    std::printf("malformed records: %s%s\n", Thousands((long long)malformed).c_str(),
                malformed ? " (stored as given; they score 0 in every search: not damage)" : "");
    for (const CheckedRecord& r : c.intact)
        if (!r.malformed.empty())
            std::printf("  record %lld (%s): %s\n", (long long)r.stored.id, Name_Line(r.stored.name).c_str(),
                        r.malformed.c_str());
}

int Run_Check(int argc, char** argv) {
    CommandLine arguments("store check");
    if (!arguments.Parse(argc, argv)) return EXIT_USAGE;
    if (arguments.Positional().size() != 1) return Store_Usage("check takes one STORE");
    const std::string& path = arguments.Positional()[0];
    StoreCheck c;
    std::string error;
    // False here means the store could not be checked at all. Damage is not an error of the call:
    // it comes back in c and is reported part by part, with the name of a failed part kept in
    // failed.
    if (!Check_Store(path, c, error)) {
        Report_Error("store check", "%s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    std::vector<std::string> failed;
    std::printf("store: %s\n", path.c_str());
    // SQLite's integrity check answers with the single row ok when it finds nothing; otherwise its
    // rows are the problems.
    const bool integrity = c.integrity.size() == 1 && c.integrity[0] == "ok";
    std::printf("integrity check: %s\n", integrity ? "ok" : "failed");
    if (!integrity) {
        for (std::string line : c.integrity) {
            // Indents the further lines of a message. Stepping by 3 passes the newline and the two
            // spaces just put in; from the same place find would meet that newline again and the
            // loop would not end.
            for (std::size_t at = 0; (at = line.find('\n', at)) != std::string::npos; at += 3) line.replace(at, 1, "\n  ");
            std::printf("  %s\n", line.c_str());
        }
        failed.push_back("integrity check");
    }
    // Text in header is a problem that keeps the version from being shown, so one of the two lines
    // is printed, not both.
    if (!c.header.empty()) {
        std::printf("header: %s\n", c.header.c_str());
        failed.push_back("header");
    } else {
        std::printf("format version: %d%s\n", c.format_version,
                    c.format_version < STORE_FORMAT_VERSION ? " (no checksums kept: velquist store upgrade adds them)"
                                                            : "");
    }
    Print_Checked_Records(c, failed);
    std::printf("names: %s\n", c.names.empty() ? "ok" : "failed");
    for (const std::string& line : c.names) std::printf("  %s\n", line.c_str());
    if (!c.names.empty()) failed.push_back("names");
    std::printf("dedupe journal: %s%s\n", c.journal_state.c_str(), c.journal.empty() ? "" : ": failed");
    for (const std::string& line : c.journal) std::printf("  %s\n", line.c_str());
    if (!c.journal_state_lock.empty()) std::printf("  %s\n", c.journal_state_lock.c_str());
    if (!c.journal.empty()) failed.push_back("dedupe journal");
    std::printf("audit trail: %s%s\n", c.audit_state.c_str(), c.audit.empty() ? "" : (c.audit_state.empty() ? "failed" : ": failed"));
    for (const std::string& line : c.audit) std::printf("  %s\n", line.c_str());
    if (!c.audit.empty()) failed.push_back("audit trail");
    if (failed.empty()) {
        std::printf("sound: every check holds\n");
        return EXIT_DONE;
    }
    std::string which;
    for (std::size_t k = 0; k < failed.size(); ++k) which += (k ? ", " : "") + failed[k];
    std::printf("damaged: %s failed; velquist store salvage %s NEW copies every intact record\n", which.c_str(),
                path.c_str());
    return EXIT_BAD_INPUT;
}

int Run_Salvage(int argc, char** argv) {
    CommandLine line("store salvage");
    if (!line.Parse(argc, argv)) return EXIT_USAGE;
    if (line.Positional().size() != 2) return Store_Usage("salvage takes STORE and NEW");
    const std::string& from = line.Positional()[0];
    const std::string& to = line.Positional()[1];
    std::error_code ec;
    // Refused early, before the check of the whole source. With ec given, exists does not throw;
    // when it cannot tell it returns false and the decision falls to Salvage_Store.
    if (std::filesystem::exists(to, ec)) {
        Report_Error("store salvage", "%s: it exists: salvage writes a new store only", to.c_str());
        return EXIT_BAD_INPUT;
    }
    StoreCheck c;
    SalvageResult result;
    std::string error;
    // The check does the reading and Salvage_Store writes from what it found, so damaged records
    // in the source do not by themselves stop the command. When the check itself fails no salvage
    // is tried, and error is from whichever call failed.
    if (!Check_Store(from, c, error) || !Salvage_Store(c, to, result, error)) {
        Report_Error("store salvage", "%s", error.c_str());
        std::fprintf(stderr, "velquist store salvage: nothing written\n");
        return EXIT_BAD_INPUT;
    }
    // 0 means that the size could not be read, and the new store has the default instead; the
    // summary below makes the same choice.
    if (c.shard_size == 0)
        Report_Note("store salvage", "the shard size of %s cannot be read: %s has %s", from.c_str(), to.c_str(),
                    Thousands(DEFAULT_SHARD_SIZE).c_str());
    for (const RecordProblem& p : result.left_out)
        std::fprintf(stderr, "velquist store salvage: not copied: %s: %s\n", Problem_Subject(p).c_str(),
                     p.what.c_str());
    std::fprintf(stderr, "velquist store salvage: %s copied from %s to %s, a new store (ids kept, shard size %s)",
                 Plural((long long)result.copied, "record", "records").c_str(), from.c_str(), to.c_str(),
                 Thousands(c.shard_size ? c.shard_size : DEFAULT_SHARD_SIZE).c_str());
    if (result.left_out.empty()) {
        std::fprintf(stderr, "; every record of %s is in it\n", from.c_str());
        return EXIT_DONE;
    }
    // The units are mixed because an entry of left_out may be a range: ids 40..47 is one entry, so
    // this number can be lower than the count of ids it covers.
    std::fprintf(stderr, "; %s not copied\n",
                 Plural((long long)result.left_out.size(), "record or range", "records or ranges").c_str());
    // A partial copy is reported as a failure although the new store was written and holds the
    // rest.
    return EXIT_BAD_INPUT;
}

// ---- store audit: the trail of the store's writes (gallery/store_audit.h).

// The trail as store audit prints it: a tab-separated line an entry, or JSON.
void Print_Audit(const std::string& path, const std::vector<AuditEntry>& entries, bool kept, bool json) {
    if (json) {
        Json doc;
        Put_Name(doc, "store", path);
        doc["kept"] = kept;
        Json& list = doc["entries"] = Json::array();
        for (const AuditEntry& e : entries) {
            Json one{{"seq", e.seq}, {"time", e.time}, {"actor", e.actor}};
            // client and id can be missing. JSON shows that as null and the text form as a dash,
            // so a missing one is not mistaken for an empty string or id 0.
            one["client"] = e.client.empty() ? Json() : Json(e.client);
            one.update(Json{{"user", e.user}, {"action", e.action}, {"outcome", e.outcome}});
            one["id"] = e.id > 0 ? Json(e.id) : Json();
            one["generation"] = e.generation;
            // has_name separates an entry without a name from one whose name is empty: null
            // against an empty string here.
            if (e.has_name) Put_Name(one, "name", e.name);
            else one["name"] = Json();
            list.push_back(std::move(one));
        }
        Print_Json(doc);
        return;
    }
    // The JSON form carries this in kept; as text it goes out as a note, so that a trail not kept
    // is not read as one without entries.
    if (!kept) Report_Note("store audit", "%s keeps no audit trail yet", path.c_str());
    // client, user and name go through Name_Line, which writes a tab as \t, so a tab inside one of
    // them does not add a column.
    for (const AuditEntry& e : entries)
        std::printf("%lld\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%lld\t%s\n", (long long)e.seq, e.time.c_str(),
                    e.actor.c_str(), e.client.empty() ? "-" : Name_Line(e.client).c_str(), Name_Line(e.user).c_str(),
                    e.action.c_str(), e.outcome.c_str(), e.id > 0 ? std::to_string(e.id).c_str() : "-",
                    (long long)e.generation, e.has_name ? Name_Line(e.name).c_str() : "");
}

int Run_Audit(int argc, char** argv) {
    CommandLine line("store audit");
    const Option& since_option = line.Value("--since");
    const Option& json = line.Flag("--json");
    if (!line.Parse(argc, argv)) return EXIT_USAGE;
    if (line.Positional().size() > 1) return Store_Usage("audit takes one STORE");
    std::string since;
    // since stays empty without --since. The time is checked before the store is opened, so a
    // badly written one is a usage error whatever the state of the store.
    if (since_option.Given() && !Audit_Time(since_option.value, since))
        return Store_Usage(("audit: --since " + Name_Line(since_option.value) +
                            ": give a UTC time YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS")
                               .c_str());
    Store store;
    if (const int code = Open_Named_Store(line.Positional(), "store audit", 1, "STORE", store,
                                          Reader_Messages(Say_On_Stderr("store audit"))))
        return code;
    std::vector<AuditEntry> entries;
    bool kept = false;
    std::string error;
    const bool ok = Read_Audit(store, since, entries, &kept, error);
    Close_Store(store);
    if (!ok) {
        Report_Error("store audit", "%s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    Print_Audit(store.path, entries, kept, json.Given());
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        Report_Error("store audit", "the output could not be written");
        return EXIT_OUTPUT;
    }
    return EXIT_DONE;
}

int Run_Backup(int argc, char** argv) {
    CommandLine line("store backup");
    if (!line.Parse(argc, argv)) return EXIT_USAGE;
    if (line.Positional().size() != 2) return Store_Usage("backup takes STORE and COPY");
    const std::string& from = line.Positional()[0];
    const std::string& to = line.Positional()[1];
    BackupResult b;
    std::string error;
    if (!Backup_Store(from, to, b, error, Reader_Messages(Say_On_Stderr("store backup")))) {
        Report_Error("store backup", "%s", error.c_str());
        std::fprintf(stderr, "velquist store backup: nothing written\n");
        return EXIT_BAD_INPUT;
    }
    std::string ids;
    // Left empty for a store without records, so that the summary shows no range of ids.
    if (b.info.records) ids = "ids " + std::to_string(b.info.first_id) + ".." + std::to_string(b.info.last_id) + "; ";
    std::fprintf(stderr, "velquist store backup: %s copied from %s to %s, a new store (%sthe next added gets id %lld; "
                 "generation %lld, shard size %s)\n",
                 Plural((long long)b.info.records, "record", "records").c_str(), from.c_str(), to.c_str(), ids.c_str(),
                 (long long)b.info.next_id, (long long)b.copied.generation, Thousands(b.copied.shard_size).c_str());
    if (b.deduped_through)
        std::fprintf(stderr, "velquist store backup: deduped through: id %lld\n",
                     (long long)b.deduped_through);
    // A dedupe was holding the journal of the source at the moment of the copy. The text after the
    // colon is added for an unfinished run alone, and the newline is written last to close either
    // form.
    if (b.holder.present) {
        std::fprintf(stderr, "velquist store backup: %s held the dedupe journal when it was copied; %s names no "
                     "holder", Holder_Text(from, b.holder).c_str(), to.c_str());
        if (b.run.present && !b.run.finished)
            std::fprintf(stderr, ": its run is copied unfinished (%s probes done), and velquist dedupe --store %s "
                         "--resume continues it there", Thousands(b.run.probes_done).c_str(), to.c_str());
        std::fputc('\n', stderr);
    }
    // This line makes no test of its own: it relies on Backup_Store returning true only for a copy
    // that passed its check.
    std::fprintf(stderr, "velquist store backup: store check of %s: sound: every check holds (%s intact; dedupe "
                 "journal: %s)\n", to.c_str(), Plural((long long)b.check.intact.size(), "record", "records").c_str(),
                 b.check.journal_state.c_str());
    return EXIT_DONE;
}

}  // namespace

int Run_Store(int argc, char** argv) {
    // HELP holds a %s where the naming options go, so this filled-in text, and not HELP, is what
    // gets printed.
    const std::string help = Help_With_Naming(HELP, 2);
    // argc is tested first, so argv[0] is not read when there is no action. A missing action
    // prints the help to stderr and exits as a usage error; asked for, the help goes to stdout and
    // the exit code is 0.
    if (argc < 1 || !std::strcmp(argv[0], "--help") || !std::strcmp(argv[0], "-h")) {
        std::fputs(help.c_str(), argc < 1 ? stderr : stdout);
        return argc < 1 ? EXIT_USAGE : EXIT_DONE;
    }
    // Catches help asked for after an action, as in store add --help, before that action parses
    // its line.
    if (Wants_Help(argc, argv, help.c_str())) return EXIT_DONE;
    struct Action {
        const char* name;
        int (*run)(int, char**);
    };
    const Action actions[] = {
        {"add", Run_Add}, {"remove", Run_Remove}, {"list", Run_List}, {"info", Run_Info}, {"export", Run_Export},
        {"upgrade", Run_Upgrade}, {"check", Run_Check}, {"salvage", Run_Salvage}, {"backup", Run_Backup},
        {"audit", Run_Audit},
    };
    // The action's name is dropped, so the handlers see their own arguments from argv[0] on.
    for (const Action& a : actions)
        if (!std::strcmp(argv[0], a.name)) return a.run(argc - 1, argv + 1);
    Report_Error("store",
                 "unknown action \"%s\": add, remove, list, info, export, upgrade, check, salvage, backup or audit "
                 "(see velquist store --help)",
                 argv[0]);
    return EXIT_USAGE;
}

}  // namespace cli
}  // namespace velquist
