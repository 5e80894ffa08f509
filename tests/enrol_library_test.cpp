// The enrolment library's C functions for front ends: whole conversions of
// files (every record named, every note and error in full, the format read,
// the mapping of the accuracy study), the names of the formats, the machine's
// cores and the forms of the vector loops.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "enrol/enrolment.h"
#include "parallel/worker_pool.h"
#include "tests/finger_record_builder.h"
#include "velquist_enrol.h"

namespace velquist {
namespace {

// A folder of its own for the files of one test, removed afterwards.
struct Folder {
    // The process id and the running test's name keep parallel runs and different tests apart. The
    // name comes from current_test_info(), so a Folder can only be built while a test is running.
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("velquist_enrol_library_" + std::to_string(getpid()) + "_" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
        // The overload taking an error_code reports failure without throwing; an exception leaving
        // a destructor would end the whole test program.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const std::string file = (path / name).string();
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before its path is handed back.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return file;
    }
};

using Held = std::unique_ptr<VelquistConversion, void (*)(VelquistConversion*)>;

// Runs the C function and hands its result to an owner that frees it; the status goes out
// separately because a failed conversion can still return an object to inspect.
Held Convert_Whole(const std::string& path, int32_t format, const VelquistMapping* mapping, int32_t* status) {
    VelquistConversion* c = nullptr;
    *status = Velquist_Convert_Input(path.c_str(), format, mapping, &c);
    // unique_ptr skips its deleter for a null pointer, so a call that produced nothing needs no
    // special case here.
    return Held(c, Velquist_Conversion_Free);
}

// What the C function gives against the library's own conversion of the file.
void Expect_As_Converted(const VelquistConversion& got, const Conversion& want) {
    // Stops the helper on a mismatch, since the loop below indexes both sides by this count. An
    // ASSERT here returns from the helper only; the calling test carries on.
    ASSERT_EQ(got.count, int32_t(want.templates.size()));
    for (int32_t k = 0; k < got.count; ++k) {
        EXPECT_EQ(got.names[k], want.templates[size_t(k)].name);
        // The records lie end to end, 512 bytes each: record 2 starts at byte 1024.
        EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(got.records) + 512 * k, want.templates[size_t(k)].record.bytes,
                              512),
                  0);
    }
    ASSERT_EQ(got.note_count, int32_t(want.notes.size()));
    for (int32_t k = 0; k < got.note_count; ++k) EXPECT_EQ(got.notes[k], want.notes[size_t(k)]);
    EXPECT_EQ(got.error, want.error);
}

TEST(EnrolLibrary, WholeConversionsNameEveryRecordAndKeepEveryNote) {
    Folder folder;
    // Forty views, each with a minutia of type "other" and one beyond the
    // range: more notes than a message buffer holds.
    std::vector<test::View> views(40);
    for (test::View& v : views) {
        v.minutiae = test::Spread(9);
        v.minutiae[2].type = 0;
        v.minutiae[4].x = 2000;
    }
    const std::string many = folder.Write("many.iso", test::Finger_Record(views));
    std::vector<uint8_t> records(3 * 512);
    for (std::size_t i = 0; i < records.size(); ++i) records[i] = uint8_t(i * 7);
    const std::string gallery = folder.Write("g.vq", records);
    // One line, "10 10 0 1": sound as text, but a single minutia is below the 6 a record needs, so
    // the failure comes after the format is settled.
    const std::string one = folder.Write("one.txt", {'1', '0', ' ', '1', '0', ' ', '0', ' ', '1', '\n'});
    struct Case {
        std::string path;
        int32_t format, status, read_as;
    };
    // read_as is checked on failures too: a forced format is reported as given, a detected one as
    // found, and a file that cannot be opened stays AUTO because there was no content to judge.
    const Case cases[] = {
        {many, VELQUIST_FORMAT_AUTO, VELQUIST_ENROL_OK, VELQUIST_FORMAT_ISO},
        {gallery, VELQUIST_FORMAT_AUTO, VELQUIST_ENROL_OK, VELQUIST_FORMAT_RECORDS},
        {gallery, VELQUIST_FORMAT_TEXT, VELQUIST_ENROL_BAD_INPUT, VELQUIST_FORMAT_TEXT},
        {one, VELQUIST_FORMAT_AUTO, VELQUIST_ENROL_BAD_INPUT, VELQUIST_FORMAT_TEXT},   // one minutia
        {(folder.path / "nowhere.iso").string(), VELQUIST_FORMAT_AUTO, VELQUIST_ENROL_BAD_INPUT, VELQUIST_FORMAT_AUTO},
    };
    for (const Case& c : cases) {
        int32_t status = 0;
        const Held got = Convert_Whole(c.path, c.format, nullptr, &status);
        EXPECT_EQ(status, c.status) << c.path;
        // Bad input still gives an object, carrying the error text and the format; only bad
        // arguments leave the pointer null, as the next test checks.
        ASSERT_TRUE(got) << c.path;
        EXPECT_EQ(got->format, c.read_as) << c.path;
        Conversion want;
        // The cast relies on InputFormat having the same numbers as the C constants, which
        // FormatNames checks.
        Convert_File(c.path, InputFormat(c.format), want);
        Expect_As_Converted(*got, want);
        EXPECT_EQ(status == VELQUIST_ENROL_OK, std::string(got->error).empty()) << c.path;
    }
    int32_t status = 0;
    const Held all = Convert_Whole(many, VELQUIST_FORMAT_AUTO, nullptr, &status);
    ASSERT_EQ(all->count, 40);
    // Views are numbered from 1, so index 39 is "#40"; records of a gallery are numbered from 0,
    // so index 2 below is "[2]".
    EXPECT_EQ(std::string(all->names[39]), many + "#40");
    std::size_t note_bytes = 0;
    // The extra 1 counts each note's terminating NUL.
    for (int32_t k = 0; k < all->note_count; ++k) note_bytes += std::strlen(all->notes[k]) + 1;
    EXPECT_GT(note_bytes, std::size_t(VELQUIST_ENROL_MESSAGE_BYTES));
    // The temporary owner lives to the end of the statement, so the name is copied into a string
    // before the conversion is freed.
    EXPECT_EQ(std::string(Convert_Whole(gallery, VELQUIST_FORMAT_AUTO, nullptr, &status)->names[2]), gallery + "[2]");
}

TEST(EnrolLibrary, TheStudysMappingsAndBadArguments) {
    Folder folder;
    test::View v;
    v.minutiae = test::Spread(70);   // more than a record holds: the choice of which 60 shows
    const std::string path = folder.Write("v.iso", test::Finger_Record({v}));
    // All 3 x 2 x 4 = 24 combinations, each compared with the library's own mapping of the same
    // numbers.
    for (int32_t angles = 0; angles <= 2; ++angles)
        for (int32_t origin = 0; origin <= 1; ++origin)
            for (int32_t keep = 0; keep <= 3; ++keep) {
                const VelquistMapping m{angles, origin, keep};
                int32_t status = 0;
                const Held got = Convert_Whole(path, VELQUIST_FORMAT_AUTO, &m, &status);
                ASSERT_TRUE(got);
                Conversion want;
                Convert_File(path, InputFormat::AUTO,
                             MappingOptions{DirectionChoice(angles), OriginChoice(origin), SelectionChoice(keep)}, want);
                SCOPED_TRACE(std::to_string(angles) + " " + std::to_string(origin) + " " + std::to_string(keep));
                Expect_As_Converted(*got, want);
            }
    // One past the last choice of each field in turn, then a negative one.
    for (const VelquistMapping bad : {VelquistMapping{3, 0, 0}, VelquistMapping{0, 2, 0}, VelquistMapping{0, 0, 4},
                                      VelquistMapping{-1, 0, 0}}) {
        // Starts as a non-null pointer that is never dereferenced, so the null check below proves
        // that a refused call clears the output.
        VelquistConversion* c = reinterpret_cast<VelquistConversion*>(&folder);
        EXPECT_EQ(Velquist_Convert_Input(path.c_str(), VELQUIST_FORMAT_AUTO, &bad, &c), VELQUIST_ENROL_BAD_ARGUMENT);
        EXPECT_EQ(c, nullptr);
    }
    VelquistConversion* c = nullptr;
    EXPECT_EQ(Velquist_Convert_Input(path.c_str(), 5, nullptr, &c), VELQUIST_ENROL_BAD_ARGUMENT);
    EXPECT_EQ(Velquist_Convert_Input(nullptr, 0, nullptr, &c), VELQUIST_ENROL_BAD_ARGUMENT);
    EXPECT_EQ(Velquist_Convert_Input(path.c_str(), 0, nullptr, nullptr), VELQUIST_ENROL_BAD_ARGUMENT);
    Velquist_Conversion_Free(nullptr);
}

TEST(EnrolLibrary, FormatNames) {
    // Indexed by format number, so the order must follow the constants from 0 to 4.
    const char* const names[] = {"auto", "iso", "ansi", "text", "records"};
    for (int32_t f = VELQUIST_FORMAT_AUTO; f <= VELQUIST_FORMAT_RECORDS; ++f) {
        ASSERT_NE(Velquist_Format_Name(f), nullptr);
        EXPECT_STREQ(Velquist_Format_Name(f), names[f]);
        InputFormat parsed;
        ASSERT_TRUE(Parse_Input_Format(names[f], &parsed));
        EXPECT_EQ(int32_t(parsed), f);
    }
    EXPECT_EQ(Velquist_Format_Name(-1), nullptr);
    EXPECT_EQ(Velquist_Format_Name(5), nullptr);
}

// "All cores" is one number: what the searches' threads 0 stands for, capped
// at 64 for one search.
TEST(EnrolLibrary, CoresAreOneNumber) {
    const int32_t cores = Velquist_Core_Count();
    EXPECT_GE(cores, 1);
    EXPECT_EQ(cores, Core_Count());
    // With 8 cores this expects 8; with 96 it expects 64.
    EXPECT_EQ(Participants(0), std::min(cores, MAX_PARTICIPANTS));
    EXPECT_EQ(Participants(1000), MAX_PARTICIPANTS);
}

TEST(EnrolLibrary, KernelFormsByName) {
    // Copied because the chosen form outlasts each call: the test switches it repeatedly and
    // restores this one at the end.
    const std::string before = Velquist_Kernel_Form();
    const std::string forms = Velquist_Kernel_Forms();
    // Searching backwards from position 0 can only match there, so this tests for a prefix.
    EXPECT_EQ(forms.rfind("portable", 0), 0u) << forms;
    EXPECT_NE(forms.find(before), std::string::npos) << forms;
    std::vector<std::string> running;
    for (std::size_t at = 0; at < forms.size();) {
        // Without a further comma find gives npos, which min cuts to the length. "portable, sse2"
        // yields 0..8, then 10..14, and the next start of 16 ends the loop.
        const std::size_t comma = std::min(forms.find(", ", at), forms.size());
        running.push_back(forms.substr(at, comma - at));
        at = comma + 2;
    }
    for (const std::string& name : running) {
        EXPECT_EQ(Velquist_Use_Kernel_Form(name.c_str()), VELQUIST_ENROL_OK) << name;
        EXPECT_EQ(Velquist_Kernel_Form(), name);
    }
    // A known form this machine cannot run is bad input; a name that is no form at all, or null,
    // is a bad argument.
    for (const char* known : {"portable", "sse2", "avx2", "avx512"})
        if (std::find(running.begin(), running.end(), known) == running.end())
            EXPECT_EQ(Velquist_Use_Kernel_Form(known), VELQUIST_ENROL_BAD_INPUT) << known;
    EXPECT_EQ(Velquist_Use_Kernel_Form("avx9"), VELQUIST_ENROL_BAD_ARGUMENT);
    EXPECT_EQ(Velquist_Use_Kernel_Form(nullptr), VELQUIST_ENROL_BAD_ARGUMENT);
    // The loop over the running forms left the last one selected.
    EXPECT_EQ(Velquist_Kernel_Form(), running.back());   // unchanged by the refusals
    EXPECT_EQ(Velquist_Use_Kernel_Form(before.c_str()), VELQUIST_ENROL_OK);
}

}  // namespace
}  // namespace velquist
