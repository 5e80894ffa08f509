// Enrolment readers: interchange records (ISO/IEC 19794-2:2005 and
// ANSI/INCITS 378-2004) built here byte by byte, minutiae as text, the
// mapping into the record's coordinates, and the errors of bad inputs. The
// real-data cases read ../shared/data (or $VELQUIST_DATA) and skip without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "enrol/enrolment.h"
#include "enrol/finger_minutiae.h"
#include "parallel/scoring.h"
#include "enrol/template_mapping.h"
#include "enrol/text_minutiae.h"
#include "geometry/direction.h"
#include "template/decode.h"
#include "template/encode.h"
#include "tests/finger_record_builder.h"
#include "tools/synthetic.h"

namespace velquist {
namespace {

// ---- Fixtures: interchange records written field by field
// (tests/finger_record_builder.h). ----

using test::Finger_Record;
using test::Header;
using test::RawM;
using test::Spread;
using test::View;

Conversion Convert(const std::vector<uint8_t>& bytes, InputFormat format, const std::string& source = "f.iso") {
    Conversion c;
    Convert_Bytes(bytes.data(), bytes.size(), format, source, c);
    return c;
}

MinutiaSet Decoded(const TemplateRecord& record) {
    MinutiaSet set;
    EXPECT_EQ(Decode_Template(record, set), 0);
    return set;
}

// ---- Parsing of the two standards. ----

TEST(FingerMinutiae, IsoHeaderViewsAndExtendedData) {
    View a;
    a.minutiae = {{1, 165, 48, 107, 40}, {2, 16383, 16383, 255, 100}, {0, 0, 0, 0, 0}};
    a.extended = {0, 1, 0, 6, 0xAB, 0xCD};   // skipped by its length
    a.position = 7, a.view_number = 3, a.impression = 2, a.quality = 61;
    View b;
    b.minutiae = Spread(2);
    const std::vector<uint8_t> bytes = Finger_Record({a, b}, Header{500, 600, 394, 200});

    FingerMinutiaeRecord r;
    std::string error;
    ASSERT_TRUE(Parse_Finger_Minutiae(bytes.data(), bytes.size(), FingerStandard::ISO_19794_2, r, error)) << error;
    EXPECT_EQ(r.record_length, bytes.size());
    EXPECT_EQ(r.equipment, 0x1005);
    EXPECT_EQ(r.width, 500);
    EXPECT_EQ(r.height, 600);
    EXPECT_EQ(r.x_resolution, 394);
    EXPECT_EQ(r.y_resolution, 200);
    ASSERT_EQ(r.views.size(), 2u);
    const FingerView& v = r.views[0];
    EXPECT_EQ(v.finger_position, 7);
    EXPECT_EQ(v.view_number, 3);
    EXPECT_EQ(v.impression_type, 2);
    EXPECT_EQ(v.finger_quality, 61);
    ASSERT_EQ(v.minutiae.size(), 3u);
    EXPECT_EQ(v.minutiae[0].type, 1);
    EXPECT_EQ(v.minutiae[0].x, 165);
    EXPECT_EQ(v.minutiae[0].y, 48);
    EXPECT_EQ(v.minutiae[0].angle, 107);
    EXPECT_EQ(v.minutiae[0].quality, 40);
    EXPECT_EQ(v.minutiae[1].type, 2);
    EXPECT_EQ(v.minutiae[1].x, 16383);
    EXPECT_EQ(v.minutiae[1].y, 16383);
    EXPECT_EQ(v.minutiae[1].angle, 255);
    EXPECT_EQ(v.minutiae[2].type, 0);
    EXPECT_EQ(r.views[1].minutiae.size(), 2u);
}

TEST(FingerMinutiae, AnsiBothLengthForms) {
    View v;
    v.minutiae = {{2, 100, 200, 179, 90}, {1, 7, 9, 0, 10}};
    for (bool long_length : {false, true}) {
        Header h;
        h.ansi = true;
        h.ansi_long_length = long_length;
        const std::vector<uint8_t> bytes = Finger_Record({v}, h);
        EXPECT_EQ(bytes.size(), (long_length ? 30u : 26u) + 4 + 12 + 2);
        FingerMinutiaeRecord r;
        std::string error;
        ASSERT_TRUE(Parse_Finger_Minutiae(bytes.data(), bytes.size(), FingerStandard::ANSI_378, r, error))
            << error;
        EXPECT_EQ(r.product_id, 0x00330001u);
        EXPECT_EQ(r.equipment, 0x1005);
        EXPECT_EQ(r.width, 300);
        EXPECT_EQ(r.y_resolution, 197);
        ASSERT_EQ(r.views.size(), 1u);
        ASSERT_EQ(r.views[0].minutiae.size(), 2u);
        EXPECT_EQ(r.views[0].minutiae[0].angle, 179);
        EXPECT_EQ(r.views[0].minutiae[0].x, 100);
        EXPECT_EQ(r.views[0].minutiae[1].y, 9);
        FingerStandard guessed;
        ASSERT_TRUE(Guess_Finger_Standard(bytes.data(), bytes.size(), &guessed));
        EXPECT_EQ(guessed, FingerStandard::ANSI_378);
    }
    const std::vector<uint8_t> iso = Finger_Record({v});
    FingerStandard guessed;
    ASSERT_TRUE(Guess_Finger_Standard(iso.data(), iso.size(), &guessed));
    EXPECT_EQ(guessed, FingerStandard::ISO_19794_2);
}

// ---- Mapping into the record. ----

// Worked by hand: ISO 360/256 degrees a step, ANSI 2 degrees, both turning
// counter-clockwise on an image whose y points down; the record turns from +x
// to +y, 1.5 degrees a unit.
TEST(TemplateMapping, AnglesByHand) {
    struct Case { int angle, iso, ansi; };
    const Case cases[] = {
        {0, 0, 0},
        {1, 239, 239},     // 1.41 and 2 degrees up: -0.94 and -1.33 units
        {45, 198, 180},    // ISO 63.3 degrees: -42.2 units; ANSI 90 degrees: straight up
        {64, 180, 155},    // ISO a quarter turn up; ANSI 128 degrees: -85.3
        {128, 120, 69},    // ISO half a turn; ANSI 256 degrees: -170.7
        {179, 72, 1},      // ISO 251.7 degrees: -167.8; ANSI 358 degrees: +1.33
        {192, 60, -1},     // ISO three quarters: straight down, +y
        {255, 1, -1},      // ISO 358.6 degrees: +0.94
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Direction_From_Iso_Angle(c.angle), c.iso) << "ISO angle " << c.angle;
        if (c.ansi >= 0) EXPECT_EQ(Direction_From_Ansi_Angle(c.angle), c.ansi) << "ANSI angle " << c.angle;
    }
}

// The direction of a minutia agrees with positions: a point one step along
// the stored angle, drawn on the image, lies in the minutia's record
// direction as Vector_Direction measures it (within its rounding).
TEST(TemplateMapping, DirectionsAgreeWithPositions) {
    const double pi = 3.14159265358979323846;
    for (int a = 0; a < 256; ++a) {
        const double t = a * 2 * pi / 256;
        const int dx = int(std::lround(1000 * std::cos(t))), dy_image = int(-std::lround(1000 * std::sin(t)));
        const int expected = Vector_Direction(dx, dy_image);
        EXPECT_LE(Direction_Distance(Direction_From_Iso_Angle(a), expected), 1) << "ISO angle " << a;
    }
    for (int a = 0; a < 180; ++a) {
        const double t = a * 2 * pi / 180;
        const int dx = int(std::lround(1000 * std::cos(t))), dy_image = int(-std::lround(1000 * std::sin(t)));
        EXPECT_LE(Direction_Distance(Direction_From_Ansi_Angle(a), Vector_Direction(dx, dy_image)), 1)
            << "ANSI angle " << a;
    }
}

TEST(TemplateMapping, PositionsScaleByResolution) {
    struct Case { int pixels, resolution, want; };
    const Case cases[] = {
        {0, 197, 0}, {767, 197, 767}, {300, 0, 300},   // 0: not stated, taken as 197
        {1000, 394, 500}, {999, 394, 500},             // 499.5 rounds up
        {100, 100, 197}, {389, 100, 766}, {390, 100, 768},
    };
    for (const Case& c : cases) EXPECT_EQ(Scale_To_Record(c.pixels, c.resolution), c.want) << c.pixels << " at " << c.resolution;
}

TEST(TemplateMapping, KindsRangeAndSelection) {
    View v;
    // 64 minutiae: qualities 1..64 in a scrambled order; minutia 10 is of type
    // "other"; minutia 20 lies beyond 767 in x, 21 in y.
    for (int j = 0; j < 64; ++j) v.minutiae.push_back({1 + j % 2, 10 * j, 5 * j, 0, 1 + (j * 23) % 64});
    v.minutiae[10].type = 0;
    v.minutiae[20].x = 768;
    v.minutiae[21].y = 900;
    // Two equal qualities: the earlier in the record goes first.
    v.minutiae[30].quality = 64;   // ties with minutia 25, whose (23 x 25) % 64 is 63

    const std::vector<uint8_t> bytes = Finger_Record({v});
    FingerMinutiaeRecord r;
    std::string error;
    ASSERT_TRUE(Parse_Finger_Minutiae(bytes.data(), bytes.size(), FingerStandard::ISO_19794_2, r, error));
    MappingCounts counts{};
    const std::vector<Minutia> m = Map_Finger_View(r, r.views[0], &counts);
    EXPECT_EQ(counts.beyond_range, 2);
    EXPECT_EQ(counts.over_limit, 2);
    EXPECT_EQ(counts.other_type, 1);
    ASSERT_EQ(m.size(), 60u);

    // The expected order, worked independently: sort positions by quality
    // descending, ties by position, after leaving out 20 and 21.
    std::vector<int> order;
    for (int j = 0; j < 64; ++j)
        if (j != 20 && j != 21) order.push_back(j);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return v.minutiae[size_t(a)].quality > v.minutiae[size_t(b)].quality; });
    EXPECT_EQ(order[0], 25);
    EXPECT_EQ(order[1], 30);
    for (size_t k = 0; k < 60; ++k) {
        const RawM& want = v.minutiae[size_t(order[k])];
        EXPECT_EQ(m[k].x, want.x) << "kept minutia " << k;
        EXPECT_EQ(m[k].y, want.y) << "kept minutia " << k;
        EXPECT_EQ(m[k].kind, want.type == 0 ? 1 : want.type) << "kept minutia " << k;
        EXPECT_EQ(m[k].feature_word, 0u);
    }
}

// The record minutiae of a one-view ISO record, by the default mapping or by
// the given one.
std::vector<Minutia> Mapped(const View& v, MappingCounts* counts, const MappingOptions* options = nullptr) {
    const std::vector<uint8_t> bytes = Finger_Record({v});
    FingerMinutiaeRecord r;
    std::string error;
    EXPECT_TRUE(Parse_Finger_Minutiae(bytes.data(), bytes.size(), FingerStandard::ISO_19794_2, r, error)) << error;
    return options ? Map_Finger_View(r, r.views[0], *options, counts) : Map_Finger_View(r, r.views[0], counts);
}

void Expect_Kept(const std::vector<Minutia>& m, const View& v, const std::vector<int>& kept) {
    ASSERT_EQ(m.size(), kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        EXPECT_EQ(m[k].x, v.minutiae[size_t(kept[k])].x) << "held minutia " << k << ", record minutia " << kept[k];
        EXPECT_EQ(m[k].y, v.minutiae[size_t(kept[k])].y) << "held minutia " << k << ", record minutia " << kept[k];
    }
}

TEST(TemplateMapping, EqualQualitiesKeepTheMostCentral) {
    // 70 minutiae of quality 40. Minutiae 0 and 69 at (100, 100) and
    // (701, 701) span the bounding box, whose middle is (400.5, 400.5).
    // 58 lie within 22 of it; 6 lie far out towards (701, 701); 5, 20, 41
    // and 66 lie 99.5 across and 0.5 along from it, equally far: only two
    // fit, the two earliest in the record. Rounding the middle to (400, 400)
    // would keep 20 and 41, the mean of the positions (about (421, 421)) 5
    // and 66, the record order 0..59.
    View v;
    for (int j = 0; j < 70; ++j) v.minutiae.push_back({1, 0, 0, 0, 40});
    const int far[6] = {1, 2, 3, 30, 50, 60};
    const int tied[4] = {5, 20, 41, 66};
    const int tied_xy[4][2] = {{500, 401}, {400, 301}, {301, 400}, {401, 500}};
    const int far_xy[6][2] = {{650, 650}, {660, 640}, {640, 660}, {690, 600}, {600, 690}, {680, 680}};
    v.minutiae[0].x = v.minutiae[0].y = 100;
    v.minutiae[69].x = v.minutiae[69].y = 701;
    for (int k = 0; k < 6; ++k) v.minutiae[size_t(far[k])].x = far_xy[k][0], v.minutiae[size_t(far[k])].y = far_xy[k][1];
    for (int k = 0; k < 4; ++k)
        v.minutiae[size_t(tied[k])].x = tied_xy[k][0], v.minutiae[size_t(tied[k])].y = tied_xy[k][1];
    std::vector<int> kept;
    int near = 0;
    for (int j = 0; j < 70; ++j) {
        if (j == 0 || j == 69 || std::find(far, far + 6, j) != far + 6) continue;
        if (std::find(tied, tied + 4, j) != tied + 4) {
            if (j == 5 || j == 20) kept.push_back(j);
            continue;
        }
        v.minutiae[size_t(j)].x = 380 + (near % 8) * 6;
        v.minutiae[size_t(j)].y = 380 + (near / 8) * 6;
        ++near;
        kept.push_back(j);   // held in record order: all of one quality
    }
    ASSERT_EQ(near, 58);
    MappingCounts counts{};
    const std::vector<Minutia> m = Mapped(v, &counts);
    EXPECT_EQ(counts.over_limit, 10);
    Expect_Kept(m, v, kept);
}

TEST(TemplateMapping, HigherQualitiesAreKeptWhereverTheyLie) {
    // 70 minutiae: 50 of quality 70 on the top and bottom edges of the
    // bounding box (100..700 both ways, spanned by minutiae 3 and 64), 20 of
    // quality 20 (those with j % 7 of 2 or 5) on a line through its middle
    // (400, 400), at distances 1, 6, ..., 96 in a scrambled order. Every
    // quality-70 minutia is kept, however far out, and the 10 quality-20 ones
    // nearest the middle; the record holds the quality-70 ones first.
    View v;
    std::vector<int> high, low_kept;
    int high_seen = 0, low_seen = 0;
    for (int j = 0; j < 70; ++j) {
        if (j % 7 == 2 || j % 7 == 5) {
            const int rank = (low_seen++ * 7) % 20;   // 0 nearest
            v.minutiae.push_back({2, 400 + 5 * rank + 1, 400, 0, 20});
            if (rank < 10) low_kept.push_back(j);
        } else {
            v.minutiae.push_back({1, 110 + 12 * high_seen, high_seen % 2 ? 700 : 100, 0, 70});
            ++high_seen;
            high.push_back(j);
        }
    }
    v.minutiae[3].x = v.minutiae[3].y = 100;
    v.minutiae[64].x = v.minutiae[64].y = 700;
    ASSERT_EQ(high.size(), 50u);
    std::vector<int> kept = high;
    kept.insert(kept.end(), low_kept.begin(), low_kept.end());
    MappingCounts counts{};
    const std::vector<Minutia> m = Mapped(v, &counts);
    EXPECT_EQ(counts.over_limit, 10);
    Expect_Kept(m, v, kept);
}

TEST(TemplateMapping, SixtyOrFewerMapAsByQualityAndRecordOrder) {
    // The distance decides only what a view of more than 60 loses: up to 60
    // that fit, the record is the one written from the minutiae by quality,
    // highest first, then in record order, byte for byte.
    struct Case {
        const char* name;
        std::vector<RawM> minutiae;
    };
    std::vector<RawM> mixed = Spread(60);
    for (size_t j = 0; j < mixed.size(); ++j) mixed[j].quality = int(j * 37 % 5) * 20;
    std::vector<RawM> beyond = Spread(63, 0);
    beyond[4].x = 800, beyond[30].y = 1000, beyond[62].x = 16000;   // 60 fit
    const Case cases[] = {{"60 of one quality", Spread(60, 0)},
                          {"60 of five qualities", mixed},
                          {"6", Spread(6, 30)},
                          {"63 of which 60 fit", beyond}};
    const MappingOptions by_quality = {DirectionChoice::NEGATED, OriginChoice::TOP_LEFT, SelectionChoice::BY_QUALITY};
    for (const Case& c : cases) {
        View v;
        v.minutiae = c.minutiae;
        const std::vector<uint8_t> bytes = Finger_Record({v});
        Conversion now, before;
        ASSERT_TRUE(Convert_Bytes(bytes.data(), bytes.size(), InputFormat::ISO, "v.iso", now)) << now.error;
        ASSERT_TRUE(Convert_Bytes(bytes.data(), bytes.size(), InputFormat::ISO, "v.iso", by_quality, before))
            << before.error;
        ASSERT_EQ(now.templates.size(), 1u);
        EXPECT_EQ(std::memcmp(now.templates[0].record.bytes, before.templates[0].record.bytes, RECORD_BYTES), 0)
            << c.name;
        std::vector<int> order;
        for (int j = 0; j < int(v.minutiae.size()); ++j)
            if (v.minutiae[size_t(j)].x <= 767 && v.minutiae[size_t(j)].y <= 767) order.push_back(j);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return v.minutiae[size_t(a)].quality > v.minutiae[size_t(b)].quality;
        });
        MappingCounts counts{};
        const std::vector<Minutia> m = Mapped(v, &counts);
        EXPECT_EQ(counts.over_limit, 0) << c.name;
        SCOPED_TRACE(c.name);
        Expect_Kept(m, v, order);
    }
}

TEST(Enrolment, ViewsBecomeRecordsWithNotes) {
    View a, b;
    a.minutiae = Spread(8);
    a.minutiae[3].type = 0;
    b.minutiae = Spread(12);
    b.minutiae[0].x = 2000;
    const Conversion c = Convert(Finger_Record({a, b}, Header{}), InputFormat::AUTO, "two.iso");
    ASSERT_TRUE(c.error.empty()) << c.error;
    ASSERT_EQ(c.templates.size(), 2u);
    EXPECT_EQ(c.templates[0].name, "two.iso#1");
    EXPECT_EQ(c.templates[1].name, "two.iso#2");
    const MinutiaSet first = Decoded(c.templates[0].record);
    ASSERT_EQ(first.count, 8);
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(first.minutiae[j].x, a.minutiae[size_t(j)].x);
        EXPECT_EQ(first.minutiae[j].y, a.minutiae[size_t(j)].y);
        EXPECT_EQ(first.minutiae[j].direction, Direction_From_Iso_Angle(a.minutiae[size_t(j)].angle));
    }
    EXPECT_EQ(first.minutiae[3].kind, 1);
    EXPECT_EQ(Decoded(c.templates[1].record).count, 11);
    ASSERT_EQ(c.notes.size(), 2u);
    EXPECT_NE(c.notes[0].find("two.iso#1: 1 minutia was of type \"other\", kept as kind 1"), std::string::npos) << c.notes[0];
    EXPECT_NE(c.notes[1].find("two.iso#2: 1 minutia was dropped, beyond 767"), std::string::npos) << c.notes[1];
}

TEST(Enrolment, AnsiAnglesAreTwoDegreeSteps) {
    View v;
    v.minutiae = Spread(6);
    for (size_t j = 0; j < 6; ++j) v.minutiae[j].angle = int(30 * j);   // 0, 60, ..., 300 degrees
    Header h;
    h.ansi = true;
    const Conversion c = Convert(Finger_Record({v}, h), InputFormat::AUTO, "f.bin");
    ASSERT_TRUE(c.error.empty()) << c.error;
    const MinutiaSet s = Decoded(c.templates[0].record);
    const int want[6] = {0, 200, 160, 120, 80, 40};   // 60 degrees counter-clockwise is 40 units, negated
    for (int j = 0; j < 6; ++j) EXPECT_EQ(s.minutiae[j].direction, want[j]) << "minutia " << j;
}

// ---- Bad interchange records: each names the file and the fault. ----

TEST(Enrolment, BadFingerRecordsAreClearErrors) {
    View good;
    good.minutiae = Spread(10);
    const std::vector<uint8_t> base = Finger_Record({good});
    auto with = [&](auto change) { std::vector<uint8_t> b = base; change(b); return b; };
    View three;
    three.minutiae = Spread(3);
    View reserved = good;
    reserved.minutiae[4].type = 3;
    View ansi_angle = good;
    ansi_angle.minutiae[2].angle = 180;
    View ansi_good = good;
    for (RawM& m : ansi_good.minutiae) m.angle %= 180;
    Header ansi;
    ansi.ansi = true;

    struct Case { const char* name; std::vector<uint8_t> bytes; InputFormat format; const char* says; };
    const std::vector<Case> cases = {
        {"Empty", {}, InputFormat::ISO, "bad/case.iso: the file is empty"},
        {"ShortHeader", std::vector<uint8_t>(base.begin(), base.begin() + 20), InputFormat::ISO, "shorter than the record header"},
        {"Truncated", std::vector<uint8_t>(base.begin(), base.end() - 7), InputFormat::ISO,
         "truncated: the record length says 90 bytes but only 83"},
        {"Oversized", with([](std::vector<uint8_t>& b) { b.push_back(0); b.push_back(0); }), InputFormat::ISO,
         "oversized: 92 bytes, 2 more than the record length of 90"},
        {"WrongMagic", with([](std::vector<uint8_t>& b) { b[2] = 'X'; }), InputFormat::ISO, "starts with \"FMX\\x00\""},
        {"WrongVersion", with([](std::vector<uint8_t>& b) { b[5] = '3'; }), InputFormat::ISO, "unsupported version \" 30\\x00\""},
        {"LengthBelowHeader", with([](std::vector<uint8_t>& b) { b[11] = 10; }), InputFormat::ISO,
         "record length 10 is shorter than the 24-byte record header"},
        {"NoView", Finger_Record({}), InputFormat::ISO, "no finger view"},
        {"CountBeyondLength", with([](std::vector<uint8_t>& b) { b[27] = 11; }), InputFormat::ISO,
         "finger view 1 declares 11 minutiae"},
        {"CountShortOfLength", with([](std::vector<uint8_t>& b) { b[27] = 9, b[82] = 0, b[83] = 0; }), InputFormat::ISO,
         "the 1 finger views end at byte 84 but the record length is 90"},
        {"ViewsBeyondLength", with([](std::vector<uint8_t>& b) { b[22] = 2; }), InputFormat::ISO,
         "inside the header of finger view 2 of 2"},
        {"ExtendedBeyondLength", with([](std::vector<uint8_t>& b) { b[89] = 9; }), InputFormat::ISO,
         "extended data of 9 bytes runs past"},
        {"ReservedType", Finger_Record({reserved}), InputFormat::ISO, "minutia 5: type 3 is reserved"},
        {"TooFewMinutiae", Finger_Record({three}), InputFormat::ISO, "fewer than 6 minutiae"},
        {"AnsiAngle", Finger_Record({ansi_angle}, ansi), InputFormat::ANSI, "minutia 3: angle 180 is outside 0..179"},
        {"AnsiReadAsIso", Finger_Record({good}, ansi), InputFormat::ISO, "truncated"},   // not sound ANSI either
        {"SoundAnsiReadAsIso", Finger_Record({ansi_good}, ansi), InputFormat::ISO,
         "truncated: the record length says 6029363 bytes but only 92 are present; it reads as ANSI/INCITS 378: "
         "try --format ansi"},
        // Its 2-byte length is 0, so the 4 bytes after it (0x005A1005) are taken as the length.
        {"IsoReadAsAnsi", base, InputFormat::ANSI,
         "truncated: the record length says 5902341 bytes but only 90 are present; it reads as ISO 19794-2: "
         "try --format iso"},
    };
    for (const Case& c : cases) {
        const Conversion got = Convert(c.bytes, c.format, "bad/case.iso");
        EXPECT_TRUE(got.templates.empty()) << c.name;
        EXPECT_EQ(got.error.rfind("bad/case.iso: ", 0), 0u) << c.name << ": " << got.error;
        EXPECT_NE(got.error.find(c.says), std::string::npos) << c.name << ": " << got.error;
        // The other standard is named only when it reads the bytes.
        EXPECT_EQ(got.error.find("it reads as") != std::string::npos,
                  std::string(c.says).find("it reads as") != std::string::npos) << c.name << ": " << got.error;
    }
}

// ---- Text. ----

TEST(TextMinutiae, ParsesFieldsCommentsAndBlankLines) {
    const std::string text =
        "# made by hand\n"
        "100 100 0 1\n"
        "\n"
        "  -256\t767 239 2 4095   # corner\n"
        "767 -256 60 1 0\r\n"
        "5 6 7 2 8\n"
        "+9 10 11 1\n"
        "12 13 14 2 15";   // no final newline
    std::vector<Minutia> m;
    std::string error;
    ASSERT_TRUE(Parse_Text_Minutiae(text.data(), text.size(), m, error)) << error;
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0].x, 100);
    EXPECT_EQ(m[0].kind, 1);
    EXPECT_EQ(m[0].feature_word, 0u);
    EXPECT_EQ(m[1].x, -256);
    EXPECT_EQ(m[1].y, 767);
    EXPECT_EQ(m[1].direction, 239);
    EXPECT_EQ(m[1].kind, 2);
    EXPECT_EQ(m[1].feature_word, 4095u);
    EXPECT_EQ(m[2].y, -256);
    EXPECT_EQ(m[4].x, 9);
    EXPECT_EQ(m[5].feature_word, 15u);
    // The text form reads back as the same minutiae.
    const std::string again = Format_Text_Minutiae(m.data(), int(m.size()));
    std::vector<Minutia> m2;
    ASSERT_TRUE(Parse_Text_Minutiae(again.data(), again.size(), m2, error)) << error;
    ASSERT_EQ(m2.size(), m.size());
    for (size_t j = 0; j < m.size(); ++j) {
        EXPECT_EQ(m2[j].x, m[j].x);
        EXPECT_EQ(m2[j].y, m[j].y);
        EXPECT_EQ(m2[j].direction, m[j].direction);
        EXPECT_EQ(m2[j].kind, m[j].kind);
        EXPECT_EQ(m2[j].feature_word, m[j].feature_word);
    }
}

TEST(TextMinutiae, BadLinesNameTheLine) {
    const std::string six = "1 1 0 1\n2 2 0 1\n3 3 0 1\n4 4 0 1\n5 5 0 1\n";
    std::string sixty_one;
    for (int j = 0; j < 61; ++j) sixty_one += std::to_string(j) + " 0 0 1\n";
    struct Case { const char* name; std::string text; const char* says; };
    const Case cases[] = {
        {"Empty", "", "no minutiae"},
        {"CommentsOnly", "# nothing\n\n", "no minutiae"},
        {"Five", six, "5 minutiae: a record needs at least 6"},
        {"ThreeFields", six + "1 2 3\n", "line 6: expected \"x y direction kind [feature_word]\", found 3 fields"},
        {"SixFields", six + "1 2 3 1 0 9\n", "line 6: expected"},
        {"NotANumber", six + "1 2 east 1\n", "line 6: direction \"east\" is not a decimal integer"},
        {"Decimal", six + "1.5 2 3 1\n", "line 6: x \"1.5\" is not a decimal integer"},
        {"XLow", six + "-257 0 0 1\n", "line 6: x -257 is outside -256..767"},
        {"YHigh", six + "0 768 0 1\n", "line 6: y 768 is outside -256..767"},
        {"Direction", six + "0 0 240 1\n", "line 6: direction 240 is outside 0..239"},
        {"KindZero", six + "0 0 0 0\n", "line 6: kind 0 is not 1 (ridge ending) or 2 (bifurcation)"},
        {"KindThree", six + "0 0 0 3\n", "line 6: kind 3 is not 1 (ridge ending) or 2 (bifurcation)"},
        {"Feature", six + "0 0 0 1 4096\n", "line 6: feature word 4096 is outside 0..4095"},
        {"Huge", six + "0 0 0 1 99999999999999999999\n", "line 6: feature word \"99999999999999999999\" is not"},
        {"SixtyOne", sixty_one, "line 61: a 61st minutia"},
        {"Binary", six + std::string("1 2 3 1\0", 8), "line 6: a NUL byte"},
    };
    for (const Case& c : cases) {
        std::vector<Minutia> m;
        std::string error;
        EXPECT_FALSE(Parse_Text_Minutiae(c.text.data(), c.text.size(), m, error)) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
        // Through the enrolment path the file is named and nothing is made.
        Conversion conv;
        EXPECT_FALSE(Convert_Bytes(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(),
                                   InputFormat::TEXT, "hand.txt", conv)) << c.name;
        EXPECT_TRUE(conv.templates.empty()) << c.name;
        EXPECT_EQ(conv.error, "hand.txt: " + (c.text.empty() ? "the file is empty" : error)) << c.name;
    }
}

// ---- Format detection and record files. ----

TEST(Enrolment, DetectsFormats) {
    View v;
    v.minutiae = Spread(7);
    Header ansi;
    ansi.ansi = true;
    const std::vector<uint8_t> iso_bytes = Finger_Record({v}), ansi_bytes = Finger_Record({v}, ansi);
    const std::vector<uint8_t> records(1024, 0), text = {'1', ' ', '2'};
    // Binary of the wrong size is taken as records (whose size then fails);
    // text may hold tabs, carriage returns and UTF-8 in comments.
    std::vector<uint8_t> binary(1000, 'x'), tabbed = {'1', '\t', '2', '\r', '\n', '#', 0xC3, 0xA9, '\f', '\v'};
    binary[999] = 0x01;
    struct Case { const char* name; const std::vector<uint8_t>* bytes; InputFormat want; };
    const Case cases[] = {
        {"g.gallery", &binary, InputFormat::RECORDS}, {"g.txt", &binary, InputFormat::TEXT},
        {"m", &tabbed, InputFormat::TEXT},
        {"a.iso", &iso_bytes, InputFormat::ISO},   {"a.dat", &iso_bytes, InputFormat::ISO},
        {"a.ansi", &ansi_bytes, InputFormat::ANSI}, {"a.dat", &ansi_bytes, InputFormat::ANSI},
        {"a.iso", &ansi_bytes, InputFormat::ISO},  // the extension decides; the parser then complains
        {"A.378", &iso_bytes, InputFormat::ANSI},   {"g.vq", &records, InputFormat::RECORDS},
        {"g.TXT", &records, InputFormat::TEXT},     {"m", &text, InputFormat::TEXT},
        {"dir.iso/m", &text, InputFormat::TEXT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Detect_Input_Format(c.name, c.bytes->data(), c.bytes->size()), c.want) << c.name;
}

TEST(Enrolment, RecordFilesPassThrough) {
    std::vector<uint8_t> bytes(3 * 512);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
    const Conversion c = Convert(bytes, InputFormat::RECORDS, "g.vq");
    ASSERT_EQ(c.templates.size(), 3u);
    EXPECT_EQ(c.templates[2].name, "g.vq[2]");
    EXPECT_TRUE(std::equal(c.templates[2].record.bytes, c.templates[2].record.bytes + 512, bytes.begin() + 1024));
    const Conversion bad = Convert(std::vector<uint8_t>(513), InputFormat::RECORDS, "g.vq");
    EXPECT_TRUE(bad.templates.empty());
    EXPECT_EQ(bad.error, "g.vq: 513 bytes is not a whole number of 512-byte template records");
    // Found from the content, the message also says what else the file is not.
    struct Wrong { std::size_t size; const char* says; };
    const Wrong wrong[] = {
        {1000, "g.vq: 1000 bytes is not a whole number of 512-byte template records (1 record and 488 bytes "
               "over); it is not text either (byte 0 is 0x00) nor an ISO or ANSI record (no \"FMR\" header); "
               "formats tried: records, text, iso, ansi"},
        {300, "g.vq: 300 bytes is not a whole number of 512-byte template records (less than one record); it is"},
        {2000, "(3 records and 464 bytes over)"},
    };
    for (const Wrong& w : wrong) {
        const Conversion c = Convert(std::vector<uint8_t>(w.size), InputFormat::AUTO, "g.vq");
        EXPECT_TRUE(c.templates.empty());
        EXPECT_NE(c.error.find(w.says), std::string::npos) << c.error;
    }
    Conversion missing;
    EXPECT_FALSE(Convert_File("/nonexistent/velquist.iso", InputFormat::AUTO, missing));
    EXPECT_EQ(missing.error.rfind("/nonexistent/velquist.iso: cannot open", 0), 0u) << missing.error;
}

TEST(Enrolment, MalformedReasons) {
    TemplateRecord r{};
    EXPECT_EQ(Malformed_Reason(r), "minutia count 0 is outside 6..60");
    Minutia m[6] = {};
    for (int j = 0; j < 6; ++j) m[j] = Minutia{0, 10 * j, 5, 1, uint8_t(j)};
    ASSERT_EQ(Encode_Minutiae(m, 6, r), 0);
    EXPECT_EQ(Malformed_Reason(r), "");
    TemplateRecord kind = r;
    kind.bytes[4 + 6 * 2 + 2] |= 0x30;   // kind 3 in minutia 2
    EXPECT_EQ(Malformed_Reason(kind), "minutia 2: kind 3 is not 1 (ridge ending) or 2 (bifurcation)");
    TemplateRecord direction = r;
    direction.bytes[4 + 6 * 5 + 5] = 240;
    EXPECT_EQ(Malformed_Reason(direction), "minutia 5: direction 240 is outside 0..239");
}

// ---- Synthetic impressions with elastic distortion. ----

// With every other kind of noise off, an impression is its finger moved by
// the distortion alone: no minutia farther than the bound (plus rounding),
// and some moved at all; at 0 nothing moves.
TEST(SyntheticImpressions, ElasticDistortionIsBounded) {
    synth::Rng rng{testing::UnitTest::GetInstance()->random_seed() + 1u};
    synth::ImpressionNoise still{};
    still.max_rotation = still.max_shift = still.position_jitter = still.direction_jitter = 0;
    still.missed_percent = still.spurious = 0;
    for (int elastic : {0, 5, 20}) {
        synth::ImpressionNoise noise = still;
        noise.elastic = elastic;
        int moved = 0;
        for (int round = 0; round < 20; ++round) {
            const synth::Finger f = synth::Make_Finger(rng, 40);
            const std::vector<Minutia> m = synth::Make_Impression(f, rng, noise);
            ASSERT_EQ(m.size(), f.minutiae.size());
            for (size_t j = 0; j < m.size(); ++j) {
                const double d = std::hypot(m[j].x - f.minutiae[j].x, m[j].y - f.minutiae[j].y);
                EXPECT_LE(d, elastic * std::sqrt(2.0) + 1.0) << "elastic " << elastic;
                moved += d > 0;
            }
        }
        if (elastic == 0) EXPECT_EQ(moved, 0);
        else EXPECT_GT(moved, 100) << "elastic " << elastic;
    }
}

// ---- Real records. ----

std::string Data_Dir() {
    const char* env = std::getenv("VELQUIST_DATA");
    return env && *env ? env : "../shared/data";
}

std::string Fvc_File(int db, int finger, int impression) {
    return Data_Dir() + "/fvc2002/DB" + std::to_string(db) + "_B/" + std::to_string(finger) + "_" +
           std::to_string(impression) + ".iso";
}

bool Have_Fvc() { return std::ifstream(Fvc_File(1, 101, 1)).good(); }

// All 320 records of the four databases, 80 per database: finger f
// (101..110), impression i (1..8) at 8 (f - 101) + i - 1.
std::vector<TemplateRecord> Load_Fvc(int db, std::vector<std::string>* notes = nullptr) {
    std::vector<TemplateRecord> out;
    for (int f = 101; f <= 110; ++f)
        for (int i = 1; i <= 8; ++i) {
            Conversion c;
            EXPECT_TRUE(Convert_File(Fvc_File(db, f, i), InputFormat::AUTO, c)) << c.error;
            EXPECT_EQ(c.templates.size(), 1u);
            if (c.templates.empty()) return {};
            out.push_back(c.templates[0].record);
            if (notes) notes->insert(notes->end(), c.notes.begin(), c.notes.end());
        }
    return out;
}

// The same records with every direction mirrored (the stored angle taken as
// the record direction without negating it).
std::vector<TemplateRecord> Mirrored(const std::vector<TemplateRecord>& records) {
    std::vector<TemplateRecord> out;
    for (const TemplateRecord& r : records) {
        MinutiaSet s = Decoded(r);
        for (int j = 0; j < s.count; ++j) s.minutiae[j].direction = uint8_t(Direction_Difference(0, s.minutiae[j].direction));
        TemplateRecord m;
        EXPECT_EQ(Encode_Minutiae(s.minutiae, s.count, m), 0);
        out.push_back(m);
    }
    return out;
}

struct ScoreSplit {
    std::vector<int> genuine, impostor;   // sorted
};

ScoreSplit Score_All(const std::vector<TemplateRecord>& records, ScoreSplit split = {}) {
    std::vector<int32_t> scores(records.size());
    for (size_t a = 0; a < records.size(); ++a) {
        EXPECT_TRUE(Compute_Match_Scores(records[a], records.data(), int32_t(records.size()), scores.data()));
        for (size_t b = 0; b < records.size(); ++b)
            if (b != a) (a / 8 == b / 8 ? split.genuine : split.impostor).push_back(scores[b]);
    }
    std::sort(split.genuine.begin(), split.genuine.end());
    std::sort(split.impostor.begin(), split.impostor.end());
    return split;
}

int Quantile(const std::vector<int>& sorted, double q) { return sorted[size_t(q * double(sorted.size() - 1))]; }
double Share_Above(const std::vector<int>& sorted, int threshold) {
    return double(sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), threshold)) / double(sorted.size());
}

TEST(FvcRecords, EveryFileConverts) {
    if (!Have_Fvc()) GTEST_SKIP() << "no real records at " << Data_Dir() << "/fvc2002 (set VELQUIST_DATA)";
    for (int db = 1; db <= 4; ++db) {
        std::vector<std::string> notes;
        const std::vector<TemplateRecord> records = Load_Fvc(db, &notes);
        ASSERT_EQ(records.size(), 80u);
        for (const TemplateRecord& r : records) Decoded(r);
        // Only the limit of 60 drops anything: the images are 300 x 400 at 197 pixels per cm.
        for (const std::string& n : notes) EXPECT_NE(n.find("dropped, of lowest quality beyond the 60"), std::string::npos) << n;
    }
}

// Impressions of one finger score far above impressions of different
// fingers, and mirroring the directions loses most genuine matches: the
// impressions are turned against one another, and only directions that turn
// with the positions follow the turn.
TEST(FvcRecords, GenuineFarAboveImpostorAndMirroredDirectionsFail) {
    if (!Have_Fvc()) GTEST_SKIP() << "no real records at " << Data_Dir() << "/fvc2002 (set VELQUIST_DATA)";
    ScoreSplit right, mirrored;
    for (int db = 1; db <= 4; ++db) {
        const std::vector<TemplateRecord> records = Load_Fvc(db);
        ASSERT_EQ(records.size(), 80u);
        right = Score_All(records, right);
        mirrored = Score_All(Mirrored(records), mirrored);
    }
    ASSERT_EQ(right.genuine.size(), 4u * 10 * 8 * 7);
    const int genuine_median = Quantile(right.genuine, 0.5);
    const int impostor_p99 = Quantile(right.impostor, 0.99);
    RecordProperty("genuine_median", genuine_median);
    RecordProperty("impostor_p99", impostor_p99);
    EXPECT_GT(genuine_median, 3 * impostor_p99);
    // At level 3 (scores above 180) most genuine pairs match and almost no impostor does.
    EXPECT_GT(Share_Above(right.genuine, 180), 0.8);
    EXPECT_LT(Share_Above(right.impostor, 180), 0.005);
    EXPECT_GT(genuine_median, 2 * Quantile(mirrored.genuine, 0.5));
    EXPECT_GT(Share_Above(right.genuine, 180), Share_Above(mirrored.genuine, 180) + 0.2);
}

}  // namespace
}  // namespace velquist
