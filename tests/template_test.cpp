// Template records: decoding of the minutia block, its limits and the bits it
// ignores, and the encoder as its inverse.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "template/decode.h"
#include "template/encode.h"
#include "template/template_record.h"
#include "tests/record_builder.h"

namespace velquist {
namespace {

using test::M;
using test::Record;

// Six ordinary minutiae of both kinds.
std::vector<M> Six_Minutiae() {
    // Fields run x, y, direction, kind, feature word. The values include both ends of the ranges:
    // coordinates -256 and 767, direction 239, feature words 0 and 4095. Six is also the smallest
    // count the decoder accepts.
    return {{100, 100, 0, 1, 7}, {130, 100, 60, 2, 4095}, {-256, 767, 239, 1, 0},
            {767, -256, 120, 2, 1234}, {0, 0, 180, 1, 2048}, {55, 410, 17, 2, 63}};
}

// n minutiae with distinct, varied fields.
std::vector<M> Minutiae(int n) {
    std::vector<M> out;
    for (int j = 0; j < n; ++j) {
        // Every field stays in range up to n = 61, which the encoder test needs: j = 60 gives x
        // 764, y -13 and word 75. One more entry would put x at 781, above the limit of 767.
        out.push_back({-256 + 17 * j, 767 - 13 * j, (37 * j) % 240, 1 + j % 2, uint32_t(4095 - 67 * j)});
    }
    return out;
}

// A set filled with a pattern, so that clearing can be seen.
MinutiaSet Dirty_Set() {
    MinutiaSet set;
    // Filling the raw bytes is valid only while MinutiaSet stays trivially copyable.
    std::memset(&set, 0xA5, sizeof set);
    return set;
}

// Four header bytes come first, then six bytes per entry, with j counted from zero: entry 59
// covers bytes 358 to 363. The pointer leads into the record itself, so writing through it changes
// the record under test.
uint8_t* Entry(TemplateRecord& record, int j) { return record.bytes + 4 + 6 * j; }

void Expect_Minutia(const Minutia& got, const M& want, int j) {
    EXPECT_EQ(got.x, want.x) << "entry " << j;
    EXPECT_EQ(got.y, want.y) << "entry " << j;
    EXPECT_EQ(got.direction, want.direction) << "entry " << j;
    EXPECT_EQ(got.kind, want.kind) << "entry " << j;
    EXPECT_EQ(got.feature_word, want.feature_word) << "entry " << j;
}

// The set holds exactly these minutiae, and every entry past them is zero.
void Expect_Set(const MinutiaSet& set, const std::vector<M>& want) {
    // A fatal failure here leaves only this helper, and the calling test goes on. It keeps the
    // loops below from comparing entries against a count that is already wrong.
    ASSERT_EQ(set.count, int32_t(want.size()));
    for (size_t j = 0; j < want.size(); ++j) Expect_Minutia(set.minutiae[j], want[j], int(j));
    const Minutia zero{};
    // Callers pass a set prefilled with 0xA5, so zeros here prove that the decoder wrote them.
    for (size_t j = want.size(); j < size_t(MAX_MINUTIAE); ++j) {
        const Minutia& m = set.minutiae[j];
        EXPECT_TRUE(m.x == zero.x && m.y == zero.y && m.kind == 0 && m.direction == 0 && m.feature_word == 0)
            << "entry " << j << " past the count is not zero";
    }
}

// Compares all MAX_MINUTIAE entries, those past the count included, so it relies on the decoder
// zeroing the tail. Going field by field keeps any padding bytes out of the result.
bool Same_Set(const MinutiaSet& a, const MinutiaSet& b) {
    if (a.count != b.count) return false;
    for (int j = 0; j < MAX_MINUTIAE; ++j) {
        const Minutia &p = a.minutiae[j], &q = b.minutiae[j];
        if (p.x != q.x || p.y != q.y || p.kind != q.kind || p.direction != q.direction ||
            p.feature_word != q.feature_word)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Decode_Template

// x 100, y 200, kind 2, feature word 0xABC, direction 77, worked by hand:
// v = 456 | 356 << 10 | 2 << 20 = 0x2591C8, w = 0xABC0.
TEST(DecodeTemplate, HandWorkedEntry) {
    TemplateRecord record = Record(Six_Minutiae());
    // Both words are stored low byte first: 0x2591C8 becomes C8 91 25 and 0xABC0 becomes C0 AB,
    // with the direction in the last byte. Coordinates carry an offset of 256, y in the low ten
    // bits (200 + 256 = 456) and x in the next ten (100 + 256 = 356).
    const uint8_t entry[6] = {0xC8, 0x91, 0x25, 0xC0, 0xAB, 77};
    std::memcpy(Entry(record, 2), entry, 6);
    MinutiaSet set = Dirty_Set();
    ASSERT_EQ(Decode_Template(record, set), 0);
    std::vector<M> want = Six_Minutiae();
    // The other five entries keep their values, which shows that decoding one entry does not
    // disturb its neighbours.
    want[2] = {100, 200, 77, 2, 0xABC};
    Expect_Set(set, want);
}

TEST(DecodeTemplate, CountLimits) {
    struct Case { int count; int want; };
    // The accepted range is 6 to 60, tested on both sides of each end.
    const Case cases[] = {{0, 1}, {5, 1}, {6, 0}, {7, 0}, {59, 0}, {60, 0}, {61, 1}, {255, 1}};
    for (const Case& c : cases) {
        // Every one of the 60 entries is valid, so only the count decides.
        TemplateRecord record = Record(Minutiae(60));
        record.bytes[3] = uint8_t(c.count);
        MinutiaSet set = Dirty_Set();
        EXPECT_EQ(Decode_Template(record, set), c.want) << "count " << c.count;
        EXPECT_EQ(set.count, c.count);   // stored before the limits are checked
        if (c.want == 0) {
            std::vector<M> want = Minutiae(60);
            want.resize(size_t(c.count));
            Expect_Set(set, want);
        }
    }
}

// Only the first n entries are read: garbage, kind 0 included, beyond them.
TEST(DecodeTemplate, EntriesPastTheCountAreNotRead) {
    const uint32_t seed = uint32_t(testing::UnitTest::GetInstance()->random_seed());
    SCOPED_TRACE(testing::Message() << "replay with --gtest_random_seed=" << seed);
    std::mt19937 rng(seed);
    TemplateRecord record = Record(Six_Minutiae());
    // Byte 40 is the first after six entries and 364 the first after sixty. The three fixed writes
    // below must follow this loop: they guarantee invalid entries whatever the seed produces.
    for (int b = 4 + 6 * 6; b < 364; ++b) record.bytes[b] = uint8_t(rng());
    Entry(record, 6)[2] = 0x00;   // entry 7: kind 0
    Entry(record, 7)[2] = 0x30;   // entry 8: kind 3
    Entry(record, 8)[5] = 250;    // entry 9: direction out of range
    MinutiaSet set = Dirty_Set();
    ASSERT_EQ(Decode_Template(record, set), 0);
    Expect_Set(set, Six_Minutiae());
}

TEST(DecodeTemplate, CoordinateExtremes) {
    struct Case { const char* name; uint8_t b0, b1, b2; int x, y, kind; };
    // Ten one bits give 1023 - 256 = 767 and ten zero bits give -256. The last two rows set one
    // coordinate to all ones and the other to zeros, so a field boundary off by one bit would
    // show: FF 03 fills exactly the ten bits of y.
    const Case cases[] = {
        {"AllZeroBitsKindOne", 0x00, 0x00, 0x10, -256, -256, 1},
        {"AllOneBitsKindTwo", 0xFF, 0xFF, 0x2F, 767, 767, 2},
        {"YOnlyAllOnes", 0xFF, 0x03, 0x10, -256, 767, 1},
        {"XOnlyAllOnes", 0x00, 0xFC, 0x1F, 767, -256, 1},
    };
    for (const Case& c : cases) {
        TemplateRecord record = Record(Six_Minutiae());
        uint8_t* e = Entry(record, 0);
        // Only the first three bytes change; direction and feature word remain valid, so the
        // decode can succeed.
        e[0] = c.b0; e[1] = c.b1; e[2] = c.b2;
        MinutiaSet set = Dirty_Set();
        ASSERT_EQ(Decode_Template(record, set), 0) << c.name;
        EXPECT_EQ(set.minutiae[0].x, c.x) << c.name;
        EXPECT_EQ(set.minutiae[0].y, c.y) << c.name;
        EXPECT_EQ(set.minutiae[0].kind, c.kind) << c.name;
    }
}

// Bits 22-23 of v (top two of byte 2) and bits 0-3 of w (low four of byte 3).
TEST(DecodeTemplate, IgnoredBitsNeverChangeTheMinutia) {
    const TemplateRecord clean = Record(Minutiae(60));
    MinutiaSet want;
    ASSERT_EQ(Decode_Template(clean, want), 0);
    for (int top = 0; top < 4; ++top) {
        for (int low = 0; low < 16; ++low) {
            TemplateRecord record = clean;
            for (int j = 0; j < 60; ++j) {
                // A top value of 3 becomes 0xC0, which leaves the kind in bits 4-5 and the high
                // bits of x in bits 0-3 alone.
                Entry(record, j)[2] |= uint8_t(top << 6);
                Entry(record, j)[3] |= uint8_t(low);
            }
            MinutiaSet set = Dirty_Set();
            ASSERT_EQ(Decode_Template(record, set), 0) << top << " " << low;
            EXPECT_TRUE(Same_Set(set, want)) << "top bits " << top << ", low bits " << low;
        }
    }
}

// Bytes 0-2, 364-369 and 371-511 (descriptor count and block included).
TEST(DecodeTemplate, ReservedBytesAndDescriptorBlockNeverChangeTheSet) {
    const uint32_t seed = uint32_t(testing::UnitTest::GetInstance()->random_seed());
    SCOPED_TRACE(testing::Message() << "replay with --gtest_random_seed=" << seed);
    std::mt19937 rng(seed);
    for (int count : {6, 60}) {
        const TemplateRecord clean = Record(Minutiae(count));
        MinutiaSet want;
        ASSERT_EQ(Decode_Template(clean, want), 0);
        for (int fill : {0x00, 0xFF, -1}) {
            TemplateRecord record = clean;
            // A fill of -1 draws a new random byte on each call; the other fills repeat one
            // constant.
            auto value = [&] { return uint8_t(fill < 0 ? rng() : unsigned(fill)); };
            // Byte 3 is left out because it holds the count, which does affect the result.
            for (int b = 0; b < 3; ++b) record.bytes[b] = value();
            for (int b = 364; b < 512; ++b) record.bytes[b] = value();
            MinutiaSet set = Dirty_Set();
            ASSERT_EQ(Decode_Template(record, set), 0);
            EXPECT_TRUE(Same_Set(set, want)) << "count " << count << ", fill " << fill;
        }
    }
}

TEST(DecodeTemplate, MalformedEntries) {
    struct Case { const char* name; int count; int entry; int kind; int direction; int want; };
    // The entry index counts from zero, so entry 6 with count 6 is the first one not read, and its
    // bad direction does no harm. Directions are valid up to 239.
    const Case cases[] = {
        {"KindZeroFirst", 6, 0, 0, 10, 1},
        {"KindThreeFirst", 6, 0, 3, 10, 1},
        {"KindZeroLastRead", 6, 5, 0, 10, 1},
        {"KindThreeLastOfSixty", 60, 59, 3, 10, 1},
        {"KindZeroWithBadDirection", 6, 3, 0, 250, 1},
        {"DirectionLargestValid", 6, 5, 1, 239, 0},
        {"DirectionFirstInvalid", 6, 5, 2, 240, 1},
        {"DirectionLargestByte", 60, 59, 1, 255, 1},
        {"DirectionInvalidFirstEntry", 6, 0, 1, 240, 1},
        {"BadDirectionPastTheCount", 6, 6, 1, 250, 0},
        {"KindThreePastTheCount", 59, 59, 3, 10, 0},
    };
    for (const Case& c : cases) {
        TemplateRecord record = Record(Minutiae(60));
        record.bytes[3] = uint8_t(c.count);
        uint8_t* e = Entry(record, c.entry);
        // The mask 0xCF clears only the two kind bits and keeps the high bits of x beside them;
        // kind 3 then adds 0x30.
        e[2] = uint8_t((e[2] & 0xCF) | c.kind << 4);
        e[5] = uint8_t(c.direction);
        MinutiaSet set = Dirty_Set();
        EXPECT_EQ(Decode_Template(record, set), c.want) << c.name;
        EXPECT_EQ(set.count, c.count) << c.name;   // the count byte is kept, even on failure
    }
}

// A failure stops at the offending entry: an earlier bad direction is met
// before a later bad kind, and the result is the same either way.
TEST(DecodeTemplate, FirstOffendingEntryEndsTheDecode) {
    TemplateRecord record = Record(Minutiae(10));
    Entry(record, 2)[5] = 240;
    Entry(record, 7)[2] &= 0xCF;   // kind 0
    MinutiaSet set = Dirty_Set();
    EXPECT_EQ(Decode_Template(record, set), 1);
    EXPECT_EQ(set.count, 10);
    // Entry 7 would have decoded to x -137, so zero coordinates show it was not filled in. Zeros
    // in place of the 0xA5 pattern also show that the set is cleared even when decoding fails.
    const Minutia& untouched = set.minutiae[7];
    EXPECT_TRUE(untouched.x == 0 && untouched.y == 0 && untouched.kind == 0 && untouched.direction == 0);
}

// ---------------------------------------------------------------------------
// Encode_Minutiae

std::vector<Minutia> As_Minutiae(const std::vector<M>& ms) {
    std::vector<Minutia> out;
    for (const M& m : ms) {
        // Kind and direction are narrowed to one byte below, so a bad value in a test case must
        // fit in it: 240 survives, but 256 would become 0 and count as valid.
        Minutia d{};
        d.x = m.x; d.y = m.y; d.kind = uint8_t(m.kind); d.direction = uint8_t(m.direction);
        d.feature_word = m.feature_word;
        out.push_back(d);
    }
    return out;
}

TEST(EncodeMinutiae, RoundTripThroughDecode) {
    const uint32_t seed = uint32_t(testing::UnitTest::GetInstance()->random_seed());
    SCOPED_TRACE(testing::Message() << "replay with --gtest_random_seed=" << seed);
    std::mt19937 rng(seed);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<M> ms;
        // The length is drawn once, before the loop, and lies in 6 to 60. Braced initialisation
        // evaluates from left to right, so the draws for each minutia come in a fixed order and a
        // seed replays the same data.
        for (int j = 0, random_n = 6 + int(rng() % 55); j < random_n; ++j) {
            ms.push_back({int(rng() % 1024) - 256, int(rng() % 1024) - 256, int(rng() % 240), 1 + int(rng() % 2),
                          uint32_t(rng() % 4096)});
        }
        // The first two trials swap in fixed lists after the random draws, so the full record of
        // sixty and the range ends are covered under any seed.
        if (trial == 0) ms = Minutiae(60);
        if (trial == 1) ms = Six_Minutiae();
        const int n = int(ms.size());
        const std::vector<Minutia> in = As_Minutiae(ms);
        TemplateRecord record;
        // The pattern exposes bytes the encoder fails to write, since the comparison below spans
        // the whole record, not only the entries.
        std::memset(&record, 0x5A, sizeof record);
        ASSERT_EQ(Encode_Minutiae(in.data(), n, record), 0);
        // Byte for byte what the fixture writer makes, unused bits zero.
        const TemplateRecord want = Record(ms);
        ASSERT_EQ(std::memcmp(record.bytes, want.bytes, RECORD_BYTES), 0) << "trial " << trial;
        MinutiaSet set = Dirty_Set();
        ASSERT_EQ(Decode_Template(record, set), 0);
        Expect_Set(set, ms);
    }
}

TEST(EncodeMinutiae, OutOfRangeInputLeavesAnAllZeroRecord) {
    struct Case { const char* name; int count; int entry; M m; };
    // Each row breaks one rule. The three count rows put a valid minutia in entry 0, so the count
    // alone is at fault; the others have a valid count and one field just outside its range.
    const Case cases[] = {
        {"CountFive", 5, 0, {0, 0, 0, 1, 0}},
        {"CountSixtyOne", 61, 0, {0, 0, 0, 1, 0}},
        {"CountNegative", -1, 0, {0, 0, 0, 1, 0}},
        {"XBelowRange", 6, 0, {-257, 0, 0, 1, 0}},
        {"XAboveRange", 6, 5, {768, 0, 0, 1, 0}},
        {"YBelowRange", 6, 3, {0, -257, 0, 1, 0}},
        {"YAboveRange", 60, 59, {0, 768, 0, 1, 0}},
        {"KindZero", 6, 2, {0, 0, 0, 0, 0}},
        {"KindThree", 6, 2, {0, 0, 0, 3, 0}},
        {"Direction240", 6, 4, {0, 0, 240, 1, 0}},
        {"FeatureWord4096", 6, 1, {0, 0, 0, 2, 4096}},
    };
    for (const Case& c : cases) {
        // Sixty-one entries are built so that the array is as long as the largest count passed.
        std::vector<M> ms = Minutiae(61);
        ms[size_t(c.entry)] = c.m;
        const std::vector<Minutia> in = As_Minutiae(ms);
        TemplateRecord record;
        std::memset(&record, 0x5A, sizeof record);
        EXPECT_EQ(Encode_Minutiae(in.data(), c.count, record), 1) << c.name;
        bool all_zero = true;
        // The record started as 0x5A, so the encoder must clear it on failure too. Rows whose bad
        // entry is the last, such as entry 59 of 60, also show that the valid entries before it
        // leave no trace.
        for (uint8_t b : record.bytes) all_zero = all_zero && b == 0;
        EXPECT_TRUE(all_zero) << c.name;
    }
}

}  // namespace
}  // namespace velquist
