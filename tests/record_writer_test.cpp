// The record writer: the minutia block reads back as written, the descriptor
// block is the record's own descriptors packed, every reserved byte is zero,
// and each invalid input leaves an all-zero record with its reason.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "prescreen/descriptor_buckets.h"
#include "prescreen/local_descriptors.h"
#include "prescreen/pre_score.h"
#include "template/decode.h"
#include "enrol/record_writer.h"
#include "tests/record_builder.h"

namespace velquist {
namespace {

// Heap-held scratch: the descriptor tables are too large for a test's stack.
struct Writer {
    std::unique_ptr<RecordWriterScratch> scratch{new RecordWriterScratch};
    int32_t Write(const std::vector<Minutia>& m, TemplateRecord& record, int32_t* bad = nullptr) {
        return Write_Record(m.data(), int32_t(m.size()), record, *scratch, bad);
    }
};

// n minutiae at least 16 apart, seeded; kinds, directions and feature words
// cover their ranges, positions their whole range on the edges.
std::vector<Minutia> Random_Minutiae(std::mt19937& rng, int n, int lo = -256, int hi = 767) {
    std::uniform_int_distribution<int> pos(lo, hi), dir(0, 239), kind(1, 2), feature(0, 4095);
    std::vector<Minutia> out;
    while (int(out.size()) < n) {
        Minutia m{uint32_t(feature(rng)), pos(rng), pos(rng), uint8_t(kind(rng)), uint8_t(dir(rng))};
        bool near = false;
        for (const Minutia& o : out) near |= (o.x - m.x) * (o.x - m.x) + (o.y - m.y) * (o.y - m.y) < 256;
        if (!near) out.push_back(m);
    }
    return out;
}

struct Built {
    std::unique_ptr<DescriptorList> list{new DescriptorList};
    std::unique_ptr<DescriptorBuckets> buckets{new DescriptorBuckets};
    std::unique_ptr<AgreementMasks> masks{new AgreementMasks};
    std::unique_ptr<DescriptorScratch> scratch{new DescriptorScratch};
    std::unique_ptr<BucketScratch> bucket_scratch{new BucketScratch};
    std::unique_ptr<PreScoreTables> tables{new PreScoreTables};
};

TEST(RecordWriter, MinutiaeReadBackAsWritten) {
    std::mt19937 rng(testing::UnitTest::GetInstance()->random_seed());
    Writer writer;
    // The edges of every field, then seeded sets of 6, 60 and sizes between.
    std::vector<std::vector<Minutia>> sets = {{
        {0, -256, -256, 1, 0}, {4095, 767, 767, 2, 239}, {2048, -256, 767, 1, 120},
        {1, 767, -256, 2, 1}, {63, 0, 0, 1, 60}, {4032, 300, 200, 2, 180},
    }};
    for (int n : {6, 60, 17, 33, 48}) sets.push_back(Random_Minutiae(rng, n));
    for (const std::vector<Minutia>& set : sets) {
        TemplateRecord record;
        ASSERT_EQ(writer.Write(set, record), RECORD_WRITTEN);
        MinutiaSet decoded;
        ASSERT_EQ(Decode_Template(record, decoded), 0);
        ASSERT_EQ(decoded.count, int32_t(set.size()));
        for (size_t j = 0; j < set.size(); ++j) {
            const Minutia& got = decoded.minutiae[j];
            EXPECT_EQ(got.x, set[j].x) << "minutia " << j;
            EXPECT_EQ(got.y, set[j].y) << "minutia " << j;
            EXPECT_EQ(got.direction, set[j].direction) << "minutia " << j;
            EXPECT_EQ(got.kind, set[j].kind) << "minutia " << j;
            EXPECT_EQ(got.feature_word, set[j].feature_word) << "minutia " << j;
        }
    }
}

// The block holds the first 19 of the record's own descriptors, in the
// builder's order, packed as the fixtures' independent packer packs them,
// and nothing else of the record is set: the reserved bytes, the bits of an
// entry beyond its fields and every unused entry are zero.
TEST(RecordWriter, DescriptorBlockAndReservedBytes) {
    std::mt19937 rng(testing::UnitTest::GetInstance()->random_seed());
    Writer writer;
    Built b;
    for (int n : {6, 12, 30, 60}) {
        const std::vector<Minutia> set = Random_Minutiae(rng, n, 100, 400);
        TemplateRecord record;
        ASSERT_EQ(writer.Write(set, record), RECORD_WRITTEN);
        ASSERT_EQ(Build_Local_Descriptors(*b.list, record, *b.scratch), 0);
        const int m = b.list->count < 19 ? b.list->count : 19;
        ASSERT_EQ(record.bytes[370], m) << n << " minutiae";

        // An independent record: the minutiae and the packed descriptors.
        std::vector<test::M> ms;
        for (const Minutia& x : set) ms.push_back({x.x, x.y, x.direction, x.kind, x.feature_word});
        std::vector<test::D> ds;
        for (int i = 0; i < m; ++i) {
            const LocalDescriptor& d = b.list->descriptors[i];
            test::D e{};
            for (int k = 0; k < 3; ++k) {
                e.direction[k] = d.neighbour_direction[k];
                e.bearing[k] = d.neighbour_bearing[k];
                e.distance[k] = d.neighbour_distance[k];
            }
            e.minutia_direction = d.minutia_direction;
            ds.push_back(e);
        }
        const TemplateRecord want = test::Record(ms, ds);
        for (int i = 0; i < 512; ++i) EXPECT_EQ(record.bytes[i], want.bytes[i]) << "byte " << i << ", " << n << " minutiae";

        // Reserved bytes and bits, read directly.
        for (int i : {0, 1, 2, 364, 365, 366, 367, 368, 369, 371, 505, 506, 507, 508, 509, 510, 511})
            EXPECT_EQ(record.bytes[i], 0) << "reserved byte " << i;
        for (int j = 0; j < n; ++j) {
            EXPECT_EQ(record.bytes[4 + 6 * j + 2] & 0xC0, 0) << "top bits of minutia " << j;
            EXPECT_EQ(record.bytes[4 + 6 * j + 3] & 0x0F, 0) << "low bits of minutia " << j;
        }
        for (int i = 4 + 6 * n; i < 364; ++i) EXPECT_EQ(record.bytes[i], 0) << "unused minutia byte " << i;
        for (int i = 0; i < m; ++i) {
            EXPECT_EQ(record.bytes[372 + 7 * i + 1] & 0x80, 0) << "bit 15 of descriptor " << i;
            EXPECT_EQ(record.bytes[372 + 7 * i + 5], 0) << "byte 5 of descriptor " << i;
        }
        for (int i = 372 + 7 * m; i < 505; ++i) EXPECT_EQ(record.bytes[i], 0) << "unused descriptor byte " << i;
    }
}

// Against itself as the probe, every stored entry finds the probe descriptor
// it was packed from with all three pairings exact (4 x 36 = 144), and all
// at rotation 0: one cluster of 144 per entry. Records where two descriptors
// share all neighbour fields are left out, since the mutual-best rule then
// keeps only one of the two.
TEST(RecordWriter, SelfPreScoreIs144PerDescriptor) {
    std::mt19937 rng(testing::UnitTest::GetInstance()->random_seed());
    Writer writer;
    Built b;
    int checked = 0;
    for (int round = 0; round < 40; ++round) {
        const std::vector<Minutia> set = Random_Minutiae(rng, 20 + round, 0, 500);
        TemplateRecord record;
        ASSERT_EQ(writer.Write(set, record), RECORD_WRITTEN);
        const int m = record.bytes[370];
        bool coincide = false;
        for (int i = 0; i < m; ++i)
            for (int k = i + 1; k < m; ++k)
                coincide |= std::memcmp(record.bytes + 372 + 7 * i, record.bytes + 372 + 7 * k, 5) == 0;
        if (coincide || m == 0) continue;
        ASSERT_EQ(Build_Local_Descriptors(*b.list, record, *b.scratch), 0);
        Build_Descriptor_Buckets(*b.list, *b.buckets, *b.bucket_scratch);
        Build_Agreement_Masks(*b.list, *b.masks);
        EXPECT_EQ(Compute_PreScore(record.bytes + 370, PreScoreProbe{b.list.get(), b.buckets.get(), b.masks.get()},
                                   *b.tables),
                  144 * m)
            << m << " descriptors, round " << round;
        ++checked;
    }
    EXPECT_GE(checked, 30);
}

TEST(RecordWriter, InvalidInputsLeaveAZeroRecord) {
    const std::vector<Minutia> good = {{0, 10, 10, 1, 0}, {0, 40, 10, 2, 10}, {0, 70, 10, 1, 20},
                                       {0, 10, 40, 2, 30}, {0, 40, 40, 1, 40}, {0, 70, 40, 2, 50}};
    auto with = [&](int j, auto change) { std::vector<Minutia> s = good; change(s[size_t(j)]); return s; };
    struct Case { const char* name; std::vector<Minutia> set; int32_t status; int32_t bad; };
    const std::vector<Case> cases = {
        {"None", {}, RECORD_TOO_FEW_MINUTIAE, -1},
        {"Five", std::vector<Minutia>(good.begin(), good.begin() + 5), RECORD_TOO_FEW_MINUTIAE, -1},
        {"SixtyOne", std::vector<Minutia>(61, good[0]), RECORD_TOO_MANY_MINUTIAE, -1},
        {"KindZero", with(3, [](Minutia& m) { m.kind = 0; }), RECORD_BAD_KIND, 3},
        {"KindThree", with(0, [](Minutia& m) { m.kind = 3; }), RECORD_BAD_KIND, 0},
        {"XLow", with(5, [](Minutia& m) { m.x = -257; }), RECORD_BAD_COORDINATE, 5},
        {"XHigh", with(1, [](Minutia& m) { m.x = 768; }), RECORD_BAD_COORDINATE, 1},
        {"YLow", with(2, [](Minutia& m) { m.y = -257; }), RECORD_BAD_COORDINATE, 2},
        {"YHigh", with(4, [](Minutia& m) { m.y = 768; }), RECORD_BAD_COORDINATE, 4},
        {"Direction", with(2, [](Minutia& m) { m.direction = 240; }), RECORD_BAD_DIRECTION, 2},
        {"Feature", with(5, [](Minutia& m) { m.feature_word = 4096; }), RECORD_BAD_FEATURE_WORD, 5},
    };
    Writer writer;
    for (const Case& c : cases) {
        TemplateRecord record;
        std::memset(&record, 0xA5, sizeof record);
        int32_t bad = -1;
        EXPECT_EQ(writer.Write(c.set, record, &bad), c.status) << c.name;
        EXPECT_EQ(bad, c.bad) << c.name;
        int nonzero = 0;
        for (uint8_t byte : record.bytes) nonzero += byte != 0;
        EXPECT_EQ(nonzero, 0) << c.name;
        EXPECT_STRNE(Record_Write_Status_Text(c.status), "unknown status") << c.name;
    }
}

}  // namespace
}  // namespace velquist
