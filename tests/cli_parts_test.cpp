// The program's shared parts: the command line as CLI11 reads it in the
// program's words, the JSON text of documents (names in the table's JSON
// form, never refused), and the CSV reader of --names-from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/inputs.h"
#include "cli/json.h"
#include "cli/names.h"
#include "cli/options.h"
#include "cli/output.h"
#include "velquist_enrol.h"
#include "tests/name_cases.h"

namespace velquist {
namespace cli {
namespace {

// A command with --probe, -o/--output, --level and the flag --json, read
// from args; "" when it parsed, else the error it reported.
struct Read {
    std::string error;
    std::string probe, output, level;
    // An empty probe string is ambiguous: it is what both "--probe=" and no --probe at all leave
    // behind. probe_given keeps the two apart.
    bool probe_given = false, json = false;
    std::vector<std::string> positional;
};

// Takes args by value because argv points into the strings' own buffers, so the copies have to
// stay alive and unresized until Parse is done. The option references are taken before Parse and
// read after it. On a parse error only the error field is filled, and the other fields keep their
// defaults.
Read Read_Line(std::vector<std::string> args) {
    // The command name given here comes back in the error hints, as in "see velquist test --help".
    CommandLine line("test");
    const Option& probe = line.Value("--probe");
    const Option& output = line.Value("-o,--output");
    const Option& level = line.Value("--level");
    const Option& json = line.Flag("--json");
    std::vector<char*> argv;
    // The loop variable must be a reference: a pointer into a per-iteration copy would dangle
    // before Parse reads it. argv holds the arguments alone, with no program name in front.
    for (std::string& a : args) argv.push_back(&a[0]);
    Read r;
    if (!line.Parse(int(argv.size()), argv.data())) {
        r.error = Last_Error();
        return r;
    }
    r.probe = probe.value;
    r.probe_given = probe.Given();
    r.output = output.value;
    r.level = level.value;
    r.json = json.Given();
    r.positional = line.Positional();
    return r;
}

TEST(CommandLine, OptionsAsTheProgramAlwaysReadThem) {
    struct Case {
        std::vector<std::string> args;
        std::string probe, output;
        bool json;
        std::vector<std::string> positional;
    };
    // Each row lists the arguments, then the expected probe, output, json flag and positionals.
    // After "--" everything is positional, so "--json" there leaves the flag unset, while a "--"
    // that directly follows --probe is taken as its value. A lone "-" is positional too.
    const Case cases[] = {
        {{"--probe", "p", "a", "b"}, "p", "", false, {"a", "b"}},
        {{"--probe=p", "--json"}, "p", "", true, {}},
        {{"--probe", "-x"}, "-x", "", false, {}},               // a value is the next argument, whatever it is
        {{"--probe", "--json"}, "--json", "", false, {}},
        {{"--probe", "--"}, "--", "", false, {}},
        {{"--probe=", "a"}, "", "", false, {"a"}},              // an empty value, not the next argument
        {{"--probe", "a", "--probe", "b"}, "b", "", false, {}}, // the last one counts
        {{"-o", "g.vq", "x"}, "", "g.vq", false, {"x"}},
        {{"--output", "g.vq"}, "", "g.vq", false, {}},
        {{"--", "--probe", "-x", "--json"}, "", "", false, {"--probe", "-x", "--json"}},
        {{"-", "a"}, "", "", false, {"-", "a"}},
        {{"--probe", "--probe=x"}, "--probe=x", "", false, {}},
    };
    for (const Case& c : cases) {
        const Read r = Read_Line(c.args);
        const std::string given = ::testing::PrintToString(c.args);
        // Leaves the test at the first row that fails to parse, since Read_Line then returns
        // defaults and the comparisons below would only add misleading failures.
        ASSERT_EQ(r.error, "") << given;
        EXPECT_EQ(r.probe, c.probe) << given;
        EXPECT_EQ(r.output, c.output) << given;
        EXPECT_EQ(r.json, c.json) << given;
        EXPECT_EQ(r.positional, c.positional) << given;
    }
    EXPECT_TRUE(Read_Line({"--probe="}).probe_given);
    EXPECT_FALSE(Read_Line({"a"}).probe_given);
}

TEST(CommandLine, ErrorsInTheProgramsWords) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // An unknown long option is reported without its "=value" part ("--bogus=3" gives --bogus), a
    // short one exactly as typed ("-o=g.vq"), because short options accept no attached value. A
    // flag given any value, even an empty one, counts as an unknown option. A missing value is
    // reported under the spelling used, so -o and not --output. "-1" is read as an option, not as
    // a negative number.
    const Case cases[] = {
        {{"--bogus"}, "unknown option --bogus (see velquist test --help)"},
        {{"a", "--bogus=3"}, "unknown option --bogus (see velquist test --help)"},
        {{"-x"}, "unknown option -x (see velquist test --help)"},
        {{"-1"}, "unknown option -1 (see velquist test --help)"},
        {{"-og.vq"}, "unknown option -og.vq (see velquist test --help)"},
        {{"-o=g.vq"}, "unknown option -o=g.vq (see velquist test --help)"},
        {{"--json=1"}, "unknown option --json (see velquist test --help)"},
        {{"--json=true"}, "unknown option --json (see velquist test --help)"},
        {{"--json="}, "unknown option --json (see velquist test --help)"},
        {{"--probe"}, "--probe needs a value (see velquist test --help)"},
        {{"a", "-o"}, "-o needs a value (see velquist test --help)"},
        {{"--pro", "x"}, "unknown option --pro (see velquist test --help)"},   // no prefixes
    };
    for (const Case& c : cases) EXPECT_EQ(Read_Line(c.args).error, c.error) << ::testing::PrintToString(c.args);
}

TEST(CommandLine, IntegerAndFormatOptions) {
    // The three parts of an Option are its name, its value text and whether it was given.
    const Option level{"--level", "7", true}, absent{"--level", "", false};
    // Starts at a number that no option here supplies, so the first check proves that an absent
    // option leaves the caller's default of 3 alone while still returning true.
    long long value = 3;
    EXPECT_TRUE(Integer_Option(absent, 0, 7, &value, "test"));
    EXPECT_EQ(value, 3);
    EXPECT_TRUE(Integer_Option(level, 0, 7, &value, "test"));
    EXPECT_EQ(value, 7);
    // One past the top, one below the bottom, no digits, trailing text, and twenty digits, which
    // is more than a 64-bit integer holds. All five must produce the same message, with the text
    // quoted as it was given.
    for (const char* bad : {"8", "-1", "", "7x", "99999999999999999999"}) {
        EXPECT_FALSE(Integer_Option(Option{"--level", bad, true}, 0, 7, &value, "test")) << bad;
        EXPECT_EQ(Last_Error(), std::string("--level must be an integer 0..7, not \"") + bad + "\"");
    }
    // Starts as TEXT, which none of the options below names, so each expected format must really
    // have been written. The side's own option wins over the common --format, which applies only
    // when the own one is absent.
    InputFormat f = InputFormat::TEXT;
    const Option both{"--format", "records", true}, own{"--probe-format", "iso", true}, none{"--probe-format", "", false};
    EXPECT_TRUE(Format_Option(none, both, &f, "test"));
    EXPECT_EQ(f, InputFormat::RECORDS);
    EXPECT_TRUE(Format_Option(own, both, &f, "test"));
    EXPECT_EQ(f, InputFormat::ISO);
    // A bad value in the side's own option is an error even though --format holds a valid one:
    // there is no falling back, and the message names the option that was wrong.
    EXPECT_FALSE(Format_Option(Option{"--probe-format", "xml", true}, both, &f, "test"));
    EXPECT_EQ(Last_Error(), "--probe-format must be iso, ansi, text, records or auto, not \"xml\"");
}

// The options several commands take, each read by its one rule: the value,
// or the error in the program's words, and the note of a capped --threads.
TEST(CommandLine, SharedOptionRules) {
    struct Options {
        // Must stay the first member: members are initialised in declaration order, and each
        // option below takes line in its initialiser.
        CommandLine line{"test"};
        const LevelOption level{line};
        const ThreadsOption threads{line};
        const SideFormats formats{line};
        const ProgressOption progress{line};
        const BusyTimeoutOption busy_timeout{line};
    };
    // The options' values as text, or the error; what was said on stderr in notes.
    const auto read = [](std::vector<std::string> args, std::string* notes) {
        // A fresh command line for each call, so no value from an earlier case carries over.
        Options o;
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        // Parsing succeeds even for rows with bad values such as "--level 8": the command line
        // only collects text, and the ranges are checked by the Read calls below.
        EXPECT_TRUE(o.line.Parse(int(argv.size()), argv.data()));
        // -1 lies outside both ranges, so the 3 and the core count expected without options must
        // have been written by Read.
        long long level = -1, threads = -1;
        InputFormat probe = InputFormat::AUTO, gallery = InputFormat::AUTO;
        ProgressMode progress = ProgressMode::AUTO;
        // Equal to the result expected when --busy-timeout is absent, so that case passes whether
        // Read writes the default or leaves the variable alone.
        int busy_ms = 60000;
        ::testing::internal::CaptureStderr();
        // The chain stops at the first option that fails, so Last_Error belongs to that option and
        // stderr holds only its message.
        const bool ok = o.level.Read(&level) && o.threads.Read(&threads) && o.formats.Probe(&probe) &&
                        o.formats.Gallery(&gallery) && o.progress.Read(&progress) && o.busy_timeout.Read(&busy_ms);
        *notes = ::testing::internal::GetCapturedStderr();
        if (!ok) return Last_Error();
        // Field order of the expected strings: level, threads, probe format, gallery format,
        // progress mode as a number, busy timeout in milliseconds.
        return std::to_string(level) + " " + std::to_string(threads) + " " +
               Velquist_Format_Name(int32_t(probe)) + " " + Velquist_Format_Name(int32_t(gallery)) + " " +
               std::to_string(int(progress)) + " " + std::to_string(busy_ms);
    };
    // The core count differs between machines, so the expected texts are built from it at run
    // time.
    const long long cores = Velquist_Core_Count();
    const std::string all = std::to_string(cores), more = std::to_string(cores + 1);
    struct Case {
        std::vector<std::string> args;
        std::string read;
    };
    // "--threads 0" reads the same as no --threads: all cores. Seconds become milliseconds, so
    // "1.5" gives 1500. With "--format records --probe-format iso" the probe reads iso and the
    // gallery keeps records.
    const Case cases[] = {
        {{}, "3 " + all + " auto auto 0 60000"},
        {{"--level", "0", "--threads", "1", "--progress", "never", "--busy-timeout", "1.5"}, "0 1 auto auto 2 1500"},
        {{"--threads", "0", "--progress", "always", "--busy-timeout", "0"}, "3 " + all + " auto auto 1 0"},
        {{"--format", "records", "--probe-format", "iso"}, "3 " + all + " iso records 0 60000"},
        {{"--gallery-format", "text"}, "3 " + all + " auto text 0 60000"},
        {{"--level", "8"}, "--level must be an integer 0..7, not \"8\""},
        {{"--threads", "1025"}, "--threads must be an integer 0..1024, not \"1025\""},
        {{"--threads", "-1"}, "--threads must be an integer 0..1024, not \"-1\""},
        {{"--format", "xml"}, "--format must be iso, ansi, text, records or auto, not \"xml\""},
        {{"--progress", "sometimes"}, "--progress must be auto, always or never, not \"sometimes\""},
        {{"--busy-timeout", "86401"}, "--busy-timeout must be a number of seconds 0..86400, not \"86401\""},
        {{"--busy-timeout", "x"}, "--busy-timeout must be a number of seconds 0..86400, not \"x\""},
    };
    std::string notes;
    for (const Case& c : cases) {
        EXPECT_EQ(read(c.args, &notes), c.read) << ::testing::PrintToString(c.args);
        // An error is said on stderr too; a value read without a note says nothing.
        const bool error = c.read.rfind("--", 0) == 0;
        // A successful read starts with the level's digit, so an expected text starting with "--"
        // can only be an error message.
        EXPECT_EQ(notes, error ? "velquist test: " + c.read + "\n" : "") << ::testing::PrintToString(c.args);
    }
    // More threads than cores: the cores, with a note.
    EXPECT_EQ(read({"--threads", more}, &notes), "3 " + all + " auto auto 0 60000");
    EXPECT_EQ(notes, "velquist test: note: --threads " + more + " is more than the " + all +
                         " cores of this machine: " + all + " threads are used\n");
    // A command whose least is 1 (bench) takes no 0.
    CommandLine line("test");
    const ThreadsOption at_least_one{line, 1};
    // Writable arrays, because Parse takes char* arguments and string literals are const.
    char t[] = "--threads", zero[] = "0";
    char* argv[] = {t, zero};
    ASSERT_TRUE(line.Parse(2, argv));
    long long threads = 0;
    EXPECT_FALSE(at_least_one.Read(&threads));
    EXPECT_EQ(Last_Error(), "--threads must be an integer 1..1024, not \"0\"");
}

TEST(Output, NotesInOneWording) {
    ::testing::internal::CaptureStderr();
    Report_Note("store add", "skipped %s", "a.txt");
    // A null command name drops the command from the prefix, leaving "velquist: note:".
    Report_Note(nullptr, "%d names", 2);
    Print_Notes({"x: a folder"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "velquist store add: note: skipped a.txt\nvelquist: note: 2 names\nvelquist: note: x: a folder\n");
}

// The JSON form of every name of the table, through nlohmann/json's
// documents: what the library's one rule writes, never refused or replaced;
// "name_bytes" right after "name" when the string does not give the bytes
// back, and the name read back exactly from what is printed.
TEST(JsonText, NamesOfTheTable) {
    for (const test::NameCase& c : test::Name_Cases()) {
        EXPECT_EQ(Json_Text(Json(c.name)), c.json) << c.what;
        // id and score stand on either side of the name, so the exact text below also fixes where
        // "name_bytes" is inserted.
        Json o{{"id", 1}};
        Put_Name(o, "name", c.name);
        o["score"] = 2;
        const std::string bytes = c.bytes.empty() ? "" : ", \"name_bytes\": \"" + c.bytes + "\"";
        EXPECT_EQ(Json_Text(o), "{\"id\": 1, \"name\": " + c.json + bytes + ", \"score\": 2}") << c.what;
        for (JsonLayout layout : {JsonLayout::PROGRAM, JsonLayout::COMPACT}) {
            const Json back = Json::parse(Json_Text(o, layout));
            std::string name = back["name"].get<std::string>();
            // When present, the bytes replace the displayed name entirely. Each pair of hex digits
            // is one byte, so "626164ff" becomes "bad" followed by the byte 0xff.
            if (back.contains("name_bytes")) {
                const std::string hex = back["name_bytes"].get<std::string>();
                name.clear();
                for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                    name += char(std::stoi(hex.substr(i, 2), nullptr, 16));
            }
            EXPECT_EQ(name, c.name) << c.what;
        }
    }
    // Lists of names: the companion list only when one needs it, null for the others.
    Json lists;
    Put_Name_Lists(lists, "group_names", {{"x y", "z"}, {"x", "y z"}});
    EXPECT_EQ(Json_Text(lists), "{\"group_names\": [[\"x y\", \"z\"], [\"x\", \"y z\"]]}");
    // Setting the same key again replaces the earlier lists. The first name ends in the byte 0xff,
    // the second in the four characters \xff, and both are displayed alike; therefore both need
    // their bytes, while "z" gets null.
    Put_Name_Lists(lists, "group_names", {{"bad\xff", "z"}, {"bad\\xff"}});
    EXPECT_EQ(Json_Text(lists), "{\"group_names\": [[\"bad\\\\xff\", \"z\"], [\"bad\\\\xff\"]], "
                                "\"group_names_bytes\": [[\"626164ff\", null], [\"6261645c786666\"]]}");
}

// One document in both layouts: keys in the order they were set (never
// sorted), the program's separators and 9 digits, or the server's compact
// form and the shortest exact numbers.
TEST(JsonText, TheProgramsAndTheServersLayouts) {
    Json o;
    o["status"] = 0;
    o["level"] = 7LL;
    o["count"] = std::size_t(3);
    o["negative"] = -4;
    // Chosen to separate the layouts: 0.0 prints as 0 or 0.0, and a third as nine digits or as the
    // sixteen needed to read the same double back.
    o["rates"] = Json::array({0.0, 1.0, 0.5, 1.0 / 3.0, 1.74e-5, 0.000174});
    o["empty"] = Json::array();
    o["nested"] = Json{{"a", true}, {"b", nullptr}};
    o["none"] = Json::object();
    EXPECT_EQ(Json_Text(o), "{\"status\": 0, \"level\": 7, \"count\": 3, \"negative\": -4, "
                            "\"rates\": [0, 1, 0.5, 0.333333333, 1.74e-05, 0.000174], \"empty\": [], "
                            "\"nested\": {\"a\": true, \"b\": null}, \"none\": {}}");
    EXPECT_EQ(Json_Text(o, JsonLayout::COMPACT),
              "{\"status\":0,\"level\":7,\"count\":3,\"negative\":-4,"
              "\"rates\":[0.0,1.0,0.5,0.3333333333333333,1.74e-05,0.000174],\"empty\":[],"
              "\"nested\":{\"a\":true,\"b\":null},\"none\":{}}");
    // The byte 0xe9 is not valid UTF-8 by itself, so it is written as the text \xe9, whose
    // backslash JSON then doubles. This happens for a plain string value too, without Put_Name.
    const Json set_later = Json{{"z", 1}, {"a", 2}, {"m", Json{{"y", "caf\xe9"}, {"b", 1.5}}}};
    EXPECT_EQ(Json_Text(set_later, JsonLayout::COMPACT), "{\"z\":1,\"a\":2,\"m\":{\"y\":\"caf\\\\xe9\",\"b\":1.5}}");
}

TEST(Csv, RowsFieldsAndQuotes) {
    struct Case { const char* text; std::vector<std::vector<std::string>> rows; std::vector<std::size_t> lines; };
    const Case cases[] = {
        {"a,b\nc,d", {{"a", "b"}, {"c", "d"}}, {1, 2}},
        {"a,b\r\n\r\n\nc,\r\n", {{"a", "b"}, {"c", ""}}, {1, 4}},
        {"\"x,1\",\"say \"\"hi\"\"\"\n", {{"x,1", "say \"hi\""}}, {1}},
        {"\"two\nlines\",n\nnext,m\n", {{"two\nlines", "n"}, {"next", "m"}}, {1, 3}},
        {"a\tb,caf\xe9 \\x\n", {{"a\tb", "caf\xe9 \\x"}}, {1}},   // bytes as they are
        {"a\rb,c\n", {{"a\rb", "c"}}, {1}},                       // a lone CR ends no line
        {"", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<std::string>> rows;
        std::vector<std::size_t> lines;
        std::string error;
        EXPECT_TRUE(Parse_Csv(c.text, rows, lines, error)) << c.text << ": " << error;
        EXPECT_EQ(rows, c.rows) << c.text;
        EXPECT_EQ(lines, c.lines) << c.text;
    }
    struct Bad { const char* text; const char* says; };
    // The unclosed quote is reported at the line where it opens, not at the end of the text where
    // it is noticed.
    for (const Bad& b : {Bad{"a,b\n\"open,c\n", "line 2: a quoted field is never closed"},
                         Bad{"a,\"b\"c\n", "line 1: text after a closing quote"}}) {
        std::vector<std::vector<std::string>> rows;
        std::vector<std::size_t> lines;
        std::string error;
        EXPECT_FALSE(Parse_Csv(b.text, rows, lines, error)) << b.text;
        EXPECT_EQ(error, b.says);
    }
    // What Csv_Field writes, Parse_Csv reads back.
    for (const test::NameCase& c : test::Name_Cases()) {
        if (c.name.empty()) continue;
        std::vector<std::vector<std::string>> rows;
        std::vector<std::size_t> lines;
        std::string error;
        // The extra field x shows that the written name ends where it should: a badly quoted comma
        // or quote would shift or swallow it.
        ASSERT_TRUE(Parse_Csv(Csv_Field(c.name) + ",x\n", rows, lines, error)) << c.what;
        // Must hold before rows[0] is touched, hence an assertion that leaves the test.
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ(rows[0], (std::vector<std::string>{c.name, "x"})) << c.what;
    }
}

}  // namespace
}  // namespace cli
}  // namespace velquist
