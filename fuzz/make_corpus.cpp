// Writes the seed corpora kept in fuzz/corpus: DIR/search for the search
// target (a level byte, a probe and gallery records, from the hostile
// records of tests/hostile_records.h and valid impressions) and DIR/enrol for
// the enrolment target (a format byte and a file's content: interchange
// records, text and record files, good and bad). Deterministic; the files
// carry no extension, so that nothing mistakes them for template files.
//   Usage: velquist_fuzz_corpus DIR
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/finger_record_builder.h"
#include "tests/hostile_records.h"
#include "tools/synthetic.h"

using namespace velquist;

namespace {

bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

void Append(std::vector<uint8_t>& out, const TemplateRecord& r) { out.insert(out.end(), r.bytes, r.bytes + sizeof r.bytes); }

// A search input: the level byte, the probe, then the gallery records.
std::vector<uint8_t> Search_Input(int level, const TemplateRecord& probe, const std::vector<TemplateRecord>& gallery) {
    std::vector<uint8_t> out{uint8_t(level)};
    Append(out, probe);
    for (const TemplateRecord& r : gallery) Append(out, r);
    return out;
}

// An enrolment input: the format byte (0 auto, 1 ISO, 2 ANSI, 3 text, 4
// records), then the content.
std::vector<uint8_t> Enrol_Input(int format, const std::vector<uint8_t>& content) {
    std::vector<uint8_t> out{uint8_t(format)};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

int Write_Search(const std::string& dir) {
    const std::vector<test::NamedRecord> hostile = test::Named_Hostile_Records(1);
    synth::Rng rng{2};
    const synth::Finger finger = synth::Make_Finger(rng, 40);
    const synth::ImpressionNoise noise;
    std::vector<TemplateRecord> valid;
    for (int k = 0; k < 8; ++k) valid.push_back(synth::To_Record(synth::Make_Impression(finger, rng, noise)));

    int written = 0, level = 0;
    auto put = [&](const std::string& name, const TemplateRecord& probe, const std::vector<TemplateRecord>& gallery) {
        written += Write(dir + "/" + name, Search_Input(level, probe, gallery));
        level = (level + 1) % 9;   // 8 is out of range on purpose
    };
    // Impressions of one finger: correspondences, turns, shifts, accepted entries.
    put("genuine", valid[0], std::vector<TemplateRecord>(valid.begin() + 1, valid.end()));
    // Each record with bad or extreme minutiae as the probe, against valid
    // records and the next hostile one.
    for (size_t i = 0; i < hostile.size(); ++i) {
        if (hostile[i].kind != test::HostileKind::MINUTIAE) continue;
        put("probe_" + hostile[i].name, hostile[i].record, {valid[1], hostile[(i + 1) % hostile.size()].record});
    }
    // Every hostile record as a gallery record, eight to an input: behind a
    // valid probe, and (random ones) behind a random probe.
    std::vector<TemplateRecord> group;
    int groups = 0, of_kind = 0;
    for (size_t i = 0; i < hostile.size(); ++i) {
        group.push_back(hostile[i].record);
        const bool last = i + 1 == hostile.size() || hostile[i + 1].kind != hostile[i].kind;
        if (group.size() < 8 && !last) continue;
        const char* kind = hostile[i].kind == test::HostileKind::MINUTIAE      ? "minutiae"
                           : hostile[i].kind == test::HostileKind::DESCRIPTORS ? "descriptors"
                                                                                : "random";
        put(std::string("gallery_") + kind + "_" + std::to_string(of_kind), valid[groups % 8], group);
        if (hostile[i].kind == test::HostileKind::RANDOM)
            put("random_probe_" + std::to_string(of_kind), group.back(),
                std::vector<TemplateRecord>(group.begin(), group.end() - 1));
        group.clear();
        ++groups;
        of_kind = last ? 0 : of_kind + 1;
    }
    return written;
}

int Write_Enrol(const std::string& dir) {
    using test::Finger_Record;
    using test::Header;
    using test::View;
    int written = 0;
    auto put = [&](const std::string& name, int format, const std::vector<uint8_t>& content) {
        written += Write(dir + "/" + name, Enrol_Input(format, content));
    };
    View two_fingers{test::Spread(20), {0x00, 0x01, 0x00, 0x04, 0xAA, 0xBB}};
    View second{test::Spread(8, 90)};
    second.position = 7;
    const std::vector<uint8_t> iso = Finger_Record({two_fingers, second});
    put("iso_two_views_by_content", 0, iso);
    put("iso_two_views", 1, iso);
    put("iso_seventy_minutiae", 1, Finger_Record({View{test::Spread(70)}}));
    Header ansi;
    ansi.ansi = true;
    put("ansi_two_views", 2, Finger_Record({two_fingers, second}, ansi));
    ansi.ansi_long_length = true;
    put("ansi_long_length", 0, Finger_Record({View{test::Spread(30)}}, ansi));
    Header zero_resolution;
    zero_resolution.x_resolution = zero_resolution.y_resolution = 0;
    put("iso_zero_resolution", 1, Finger_Record({View{test::Spread(12)}}, zero_resolution));
    // Bad interchange records: cut short, a count beyond the length, a
    // reserved minutia type.
    put("iso_truncated", 1, std::vector<uint8_t>(iso.begin(), iso.end() - 7));
    std::vector<uint8_t> bad = iso;
    bad[27] = 200;
    put("iso_count_beyond_length", 0, bad);
    put("iso_reserved_type", 1, Finger_Record({View{{{3, 10, 10, 0, 50}, {1, 40, 40, 9, 50}}}}));
    // Text, good and bad.
    const std::string text = "# x y direction kind [feature_word]\n10 20 30 1\n40 50 60 2 4095\n"
                             "-256 767 239 1\n100 100 0 2\n200 120 120 1\n90 300 200 2\n";
    put("text_six_minutiae", 3, std::vector<uint8_t>(text.begin(), text.end()));
    const std::string bad_text = "10 20 30\n40 50 60 2 99999\n\t\n1e3 5 5 1\n";
    put("text_bad_lines", 0, std::vector<uint8_t>(bad_text.begin(), bad_text.end()));
    // Record files: two records, one of them malformed, and a file of the wrong size.
    std::vector<uint8_t> records;
    for (const test::NamedRecord& r : test::Named_Hostile_Records(3))
        if (r.name == "dense_grid" || r.name == "count_5") Append(records, r.record);
    put("records_two", 4, records);
    put("records_by_content", 0, records);
    put("records_short", 4, std::vector<uint8_t>(records.begin(), records.end() - 1));
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string search = std::string(argv[1]) + "/search", enrol = std::string(argv[1]) + "/enrol";
    std::error_code error;
    std::filesystem::create_directories(search, error);
    std::filesystem::create_directories(enrol, error);
    const int s = Write_Search(search), e = Write_Enrol(enrol);
    std::printf("%d search and %d enrolment seed inputs written to %s\n", s, e, argv[1]);
    return 0;
}
