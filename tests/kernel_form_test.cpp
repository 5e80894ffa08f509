// The forms of the vector loops: their names, the choice at first use and
// the forced ones, and whole comparisons and pre-scores in every form that
// runs here against the portable form, on generated templates (impressions
// of generated fingers, coarse grids where distances, lengths and weights
// tie, and hostile records).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "enrol/record_writer.h"
#include "velquist.h"
#include "kernel/kernel_form.h"
#include "search/scan.h"
#include "tests/hostile_records.h"
#include "tests/kernel_forms.h"
#include "tools/synthetic.h"

namespace velquist {
namespace {

uint64_t Test_Seed() { return uint64_t(testing::UnitTest::GetInstance()->random_seed()); }

TEST(KernelForm, NamesRoundTripAndStrangersAreRefused) {
    for (int f = 0; f < KERNEL_FORMS; ++f) {
        KernelForm back = KERNEL_PORTABLE;
        ASSERT_TRUE(Kernel_Form_Of_Name(Kernel_Form_Name(KernelForm(f)), &back));
        EXPECT_EQ(f, back);
    }
    EXPECT_STREQ("avx512", Kernel_Form_Name(KERNEL_AVX512));
    for (const char* name : {"", "AVX2", "avx", "avx-512", "sse4", " portable"}) {
        KernelForm unchanged = KERNEL_SSE2;
        EXPECT_FALSE(Kernel_Form_Of_Name(name, &unchanged)) << name;
        EXPECT_EQ(KERNEL_SSE2, unchanged);
    }
    KernelForm unused = KERNEL_PORTABLE;
    EXPECT_FALSE(Kernel_Form_Of_Name(nullptr, &unused));
}

TEST(KernelForm, ForcingOnlyFormsThatRun) {
    EXPECT_TRUE(Kernel_Form_Runs(KERNEL_PORTABLE));
    EXPECT_TRUE(Kernel_Form_Runs(Widest_Kernel_Form()));
    for (int f = 0; f < KERNEL_FORMS; ++f) {
        const KernelForm form = KernelForm(f);
        if (!Kernel_Form_Built(form)) EXPECT_FALSE(Kernel_Form_Runs(form)) << Kernel_Form_Name(form);
        if (form > Widest_Kernel_Form()) EXPECT_FALSE(Kernel_Form_Runs(form)) << Kernel_Form_Name(form);
    }
    const KernelForm before = Kernel_Form();
    for (int f = 0; f < KERNEL_FORMS; ++f) {
        const KernelForm form = KernelForm(f);
        if (Kernel_Form_Runs(form)) {
            ASSERT_TRUE(Force_Kernel_Form(form));
            EXPECT_EQ(form, Kernel_Form());
        } else {
            const KernelForm held = Kernel_Form();
            EXPECT_FALSE(Force_Kernel_Form(form)) << Kernel_Form_Name(form);
            EXPECT_EQ(held, Kernel_Form()) << "a refused form changes nothing";
        }
    }
    ASSERT_TRUE(Force_Kernel_Form(before));
}

// Generated templates: impressions of a few fingers each (genuine pairs
// score high, with many candidates and ties), fingers whose positions lie on
// coarse grids (equal distances, lengths and weights), and hostile records.
// Records with their descriptor blocks, as enrolment writes them.
std::vector<TemplateRecord> Generated_Records(uint64_t seed) {
    synth::Rng rng{seed};
    auto scratch = std::make_unique<RecordWriterScratch>();
    std::vector<TemplateRecord> records;
    for (int f = 0; f < 10; ++f) {
        const int step = f % 3 == 0 ? 10 : (f % 3 == 1 ? 4 : 1);
        synth::Finger finger = synth::Make_Finger(rng, rng.Uniform(6, 60));
        for (int i = 0; i < 4; ++i) {
            std::vector<Minutia> m = synth::Make_Impression(finger, rng, synth::ImpressionNoise{});
            for (Minutia& x : m) {
                x.x = x.x / step * step;
                x.y = x.y / step * step;
                x.feature_word = uint32_t(rng.Uniform(0, 40)) << 6 | uint32_t(rng.Uniform(0, 20));
            }
            TemplateRecord r;
            if (Write_Record(m.data(), int32_t(m.size()), r, *scratch) == RECORD_WRITTEN) records.push_back(r);
        }
    }
    for (int f = 0; f < 20; ++f) {
        const std::vector<Minutia> m = synth::Make_Finger(rng, rng.Uniform(25, 55)).minutiae;
        TemplateRecord r;
        if (Write_Record(m.data(), int32_t(m.size()), r, *scratch) == RECORD_WRITTEN) records.push_back(r);
    }
    for (const TemplateRecord& r : test::Hostile_Records(seed + 2)) records.push_back(r);
    return records;
}

struct Outcomes {
    std::vector<int32_t> scores, prepared_scores, pre_scores, packed_pre_scores;
};

// Every record against every other, in the form in use: full comparisons
// from the records and from their prepared sides, pre-scores from the
// records and from their packed blocks.
Outcomes All_Against_All(const std::vector<TemplateRecord>& records) {
    auto work = std::make_unique<WorkArea>();
    std::vector<PackedGallerySide> sides(records.size());
    std::vector<PreScoreBlock> blocks(records.size());
    for (size_t k = 0; k < records.size(); ++k) {
        Prepare_Gallery_Record(*work, records[k], sides[k]);
        Prepare_PreScore_Block(records[k], blocks[k]);
    }
    Outcomes out;
    for (const TemplateRecord& probe : records) {
        Prepare_Match_Probe(*work, probe);
        for (size_t k = 0; k < records.size(); ++k) {
            out.scores.push_back(Match_Record(*work, records[k]));
            out.prepared_scores.push_back(Match_Prepared_Record(*work, sides[k]));
        }
        if (Prepare_PreScore_Probe(*work, probe) != 0) continue;
        for (size_t k = 0; k < records.size(); ++k) {
            out.pre_scores.push_back(PreScore_Record(*work, records[k]));
            out.packed_pre_scores.push_back(PreScore_Packed_Record(*work, blocks[k]));
        }
    }
    return out;
}

TEST(KernelForm, EveryFormScoresAsThePortableOne) {
    const std::vector<TemplateRecord> records = Generated_Records(Test_Seed() * 977 + 1);
    Outcomes portable;
    {
        test::UseKernelForm use(KERNEL_PORTABLE);
        portable = All_Against_All(records);
    }
    int matched = 0, pre_matched = 0;
    for (int32_t s : portable.scores) matched += s > 240;
    for (int32_t s : portable.pre_scores) pre_matched += s > 0;
    EXPECT_GT(matched, int(records.size())) << "the generator should give genuine comparisons";
    EXPECT_GT(pre_matched, int(records.size()));
    EXPECT_EQ(portable.scores, portable.prepared_scores);
    EXPECT_EQ(portable.pre_scores, portable.packed_pre_scores);
    for (KernelForm form : test::Running_Kernel_Forms()) {
        SCOPED_TRACE(Kernel_Form_Name(form));
        test::UseKernelForm use(form);
        const Outcomes got = All_Against_All(records);
        EXPECT_EQ(portable.scores, got.scores);
        EXPECT_EQ(portable.scores, got.prepared_scores);
        EXPECT_EQ(portable.pre_scores, got.pre_scores);
        EXPECT_EQ(portable.pre_scores, got.packed_pre_scores);
    }
}

// A search asks only whether a score exceeds its threshold, and its
// comparisons stop once they show that it cannot: every answer, from records
// and from prepared sides, must be that of the whole comparison, at the
// levels' thresholds and just below and at each pair's own score.
TEST(KernelForm, DecidingComparisonsAnswerAsWholeOnes) {
    const std::vector<TemplateRecord> records = Generated_Records(Test_Seed() * 613 + 5);
    static const int32_t level_thresholds[] = VELQUIST_THRESHOLDS;
    for (KernelForm form : test::Running_Kernel_Forms()) {
        SCOPED_TRACE(Kernel_Form_Name(form));
        test::UseKernelForm use(form);
        auto work = std::make_unique<WorkArea>();
        std::vector<PackedGallerySide> sides(records.size());
        for (size_t k = 0; k < records.size(); ++k) Prepare_Gallery_Record(*work, records[k], sides[k]);
        int stopped = 0, above = 0;
        for (size_t a = 0; a < records.size(); ++a) {
            Prepare_Match_Probe(*work, records[a]);
            for (size_t k = 0; k < records.size(); ++k) {
                const int32_t whole = Match_Record(*work, records[k]);
                std::vector<int32_t> thresholds(std::begin(level_thresholds), std::end(level_thresholds));
                thresholds.insert(thresholds.end(), {0, whole, whole - 1, SCORE_CEILING - 1});
                for (int32_t threshold : thresholds) {
                    if (threshold < 0) continue;
                    const bool want = Capped_Score(whole) > threshold;
                    for (int way = 0; way < 2; ++way) {
                        const int32_t got = way == 0 ? Decide_Record(*work, records[k], threshold)
                                                     : Decide_Prepared_Record(*work, sides[k], threshold);
                        ASSERT_EQ(want, Capped_Score(got) > threshold)
                            << "probe " << a << ", record " << k << ", threshold " << threshold << ", way " << way;
                        if (want) ASSERT_EQ(whole, got);
                        stopped += got != whole;
                        above += want;
                    }
                }
            }
        }
        EXPECT_GT(stopped, 0) << "no comparison stopped early: the test shows nothing";
        EXPECT_GT(above, 0);
    }
}

}  // namespace
}  // namespace velquist
