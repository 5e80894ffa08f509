// Names in text: the line and JSON forms of the table of names every front
// end is tested on (tests/name_cases.tsv), the way back from a line, lines
// of older files, and the C functions.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "enrol/text_forms.h"
#include "tests/name_cases.h"
#include "velquist_enrol.h"

namespace velquist {
namespace {


TEST(NameText, TableOfNames) {
    const std::vector<test::NameCase> cases = test::Name_Cases();
    ASSERT_GE(cases.size(), 20u);
    for (const test::NameCase& c : cases) {
        EXPECT_EQ(Name_Line(c.name), c.line) << c.what;
        EXPECT_EQ(Json_String(c.name), c.json) << c.what;
        EXPECT_EQ(Json_Bytes(c.name), c.bytes) << c.what;
        std::string back;
        EXPECT_TRUE(Name_From_Line(c.line, back)) << c.what;
        EXPECT_EQ(back, c.name) << c.what;
        // One line each, and valid UTF-8 whatever the name held.
        EXPECT_EQ(c.line.find_first_of("\t\n\r"), std::string::npos) << c.what;
        for (const std::string& text : {c.line, c.json}) {
            const auto* s = reinterpret_cast<const unsigned char*>(text.data());
            for (std::size_t i = 0, n; i < text.size(); i += n) {
                n = Utf8_Sequence_Length(s + i, text.size() - i);
                ASSERT_GT(n, 0u) << c.what << ": byte " << i << " of " << text;
            }
        }
    }
    // Distinct names, distinct lines: what the table's first use was. And in
    // JSON a string with its companion, when the string alone is shared.
    for (std::size_t a = 0; a < cases.size(); ++a)
        for (std::size_t b = a + 1; b < cases.size(); ++b) {
            EXPECT_NE(cases[a].line, cases[b].line);
            EXPECT_TRUE(cases[a].json != cases[b].json || cases[a].bytes != cases[b].bytes)
                << cases[a].what << " / " << cases[b].what;
        }
}

// Every pair of bytes, and every byte before each lead byte: the line form
// goes back to the bytes it came from.
TEST(NameText, EveryTwoBytesGoBack) {
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            const std::string name{char(a), char(b), 'z', char(b)};
            std::string back;
            ASSERT_TRUE(Name_From_Line(Name_Line(name), back));
            ASSERT_EQ(back, name) << a << " " << b;
        }
}

TEST(NameText, LinesOfOlderFiles) {
    struct Case { const char* line; bool escaped; const char* name; };
    const Case cases[] = {
        {"C:\\data\\a.iso", false, "C:\\data\\a.iso"},     // \d starts no escape: as it stands
        {"trailing\\", false, "trailing\\"},
        {"short\\x4", false, "short\\x4"},
        {"not hex\\xg1", false, "not hex\\xg1"},
        {"C:\\temp\\new", true, "C:\temp\new"},             // every backslash an escape: undone
        {"upper\\xE9", true, "upper\xe9"},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(Name_From_Line(c.line, out), c.escaped) << c.line;
        EXPECT_EQ(out, c.name) << c.line;
    }
}

TEST(NameText, CFunctionsAreTheSameRule) {
    for (const test::NameCase& c : test::Name_Cases()) {
        const int64_t n = int64_t(c.name.size());
        struct Form { int32_t code; std::string want; };
        for (const Form& f : {Form{VELQUIST_NAME_LINE, c.line}, Form{VELQUIST_NAME_JSON, c.json},
                              Form{VELQUIST_NAME_CSV, Csv_Field(c.name)}, Form{VELQUIST_NAME_JSON_BYTES, c.bytes}}) {
            std::vector<char> out(std::size_t(VELQUIST_NAME_TEXT_BYTES(n)));
            int64_t size = -1;
            ASSERT_EQ(Velquist_Name_Text(c.name.data(), n, f.code, out.data(), int64_t(out.size()), &size),
                      VELQUIST_ENROL_OK) << c.what;
            EXPECT_EQ(std::string(out.data(), std::size_t(size)), f.want) << c.what;
            if (size > 0) {   // one byte short: nothing written, the room needed said
                out.assign(out.size(), '#');
                int64_t needed = -1;
                EXPECT_EQ(Velquist_Name_Text(c.name.data(), n, f.code, out.data(), size - 1, &needed),
                          VELQUIST_ENROL_SHORT_BUFFER);
                EXPECT_EQ(needed, size);
                EXPECT_EQ(out[0], '#');
            }
        }
        std::vector<char> out(c.line.size() + 1);
        int64_t size = -1;
        ASSERT_EQ(Velquist_Name_From_Line(c.line.data(), int64_t(c.line.size()), out.data(), int64_t(out.size()),
                                          &size), VELQUIST_ENROL_OK) << c.what;
        EXPECT_EQ(std::string(out.data(), std::size_t(size)), c.name) << c.what;
    }
    char out[32];
    int64_t size = 0;
    EXPECT_EQ(Velquist_Name_From_Line("C:\\data", 7, out, sizeof out, &size), VELQUIST_ENROL_BAD_INPUT);
    EXPECT_EQ(std::string(out, std::size_t(size)), "C:\\data");
    EXPECT_EQ(Velquist_Name_Text("a", 1, 4, out, sizeof out, &size), VELQUIST_ENROL_BAD_ARGUMENT);
    EXPECT_EQ(Velquist_Name_Text("a", 1, -1, out, sizeof out, &size), VELQUIST_ENROL_BAD_ARGUMENT);
    EXPECT_EQ(Velquist_Name_Text("a", -1, VELQUIST_NAME_LINE, out, sizeof out, &size), VELQUIST_ENROL_BAD_ARGUMENT);
    EXPECT_EQ(Velquist_Name_Text(nullptr, 0, VELQUIST_NAME_JSON, out, sizeof out, &size), VELQUIST_ENROL_OK);
    EXPECT_EQ(std::string(out, std::size_t(size)), "\"\"");
    EXPECT_EQ(Velquist_Name_From_Line("x", 1, out, sizeof out, nullptr), VELQUIST_ENROL_BAD_ARGUMENT);
}

}  // namespace
}  // namespace velquist
