// The prepared gallery and the search over threads against the plain search:
// prepared records score as the records themselves, the candidate sort split
// over threads orders as the whole sort, and both searches return what
// Velquist returns (status, count, positions in order, nothing written past
// them) on many generated galleries, with 1, 2, 3 and many threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "parallel/parallel_search.h"
#include "enrol/record_writer.h"
#include "search/scan.h"
#include "tests/hostile_records.h"
#include "tools/synthetic.h"
#include "velquist.h"
#include "velquist_enrol.h"

namespace velquist {
namespace {

constexpr int32_t UNTOUCHED = -7;
constexpr int32_t THREADS[] = {1, 2, 3, 16};

// The galleries' seed: 1 unless --gtest_random_seed gives another. Left to
// the clock, a rare seed made too few impressions match for the counts that
// IndexedScanAsVelquist expects of its galleries.
uint64_t Test_Seed() {
    return GTEST_FLAG_GET(random_seed) != 0 ? uint64_t(testing::UnitTest::GetInstance()->random_seed()) : 1;
}

TemplateRecord Empty_Record() {
    TemplateRecord r;
    std::memset(&r, 0, sizeof r);
    return r;
}

// A record of the minutiae with its descriptor block, so that it pre-scores.
TemplateRecord Described(const std::vector<Minutia>& minutiae) {
    static thread_local std::unique_ptr<RecordWriterScratch> scratch(new RecordWriterScratch);
    TemplateRecord r;
    EXPECT_EQ(RECORD_WRITTEN, Write_Record(minutiae.data(), int32_t(minutiae.size()), r, *scratch));
    return r;
}

TemplateRecord Without_Descriptors(TemplateRecord r) {
    r.bytes[DESCRIPTOR_BLOCK_OFFSET] = 0;
    return r;
}

// The minutiae of one record with the descriptor block of another: it
// pre-scores as the donor and compares as the record.
TemplateRecord With_Descriptors_Of(TemplateRecord r, const TemplateRecord& donor) {
    std::memcpy(r.bytes + DESCRIPTOR_BLOCK_OFFSET, donor.bytes + DESCRIPTOR_BLOCK_OFFSET,
                RECORD_BYTES - DESCRIPTOR_BLOCK_OFFSET);
    return r;
}

// What a search gave: the status, the count and the whole output array, so
// that an entry written past the count shows.
struct Outcome {
    int32_t status = 99;
    int32_t count = UNTOUCHED;
    std::vector<int32_t> indices = std::vector<int32_t>(VELQUIST_MAX_RESULTS + 1, UNTOUCHED);
    bool operator==(const Outcome& o) const { return status == o.status && count == o.count && indices == o.indices; }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "status " << o.status << ", count " << o.count << ", positions";
    for (int32_t i = 0; i < o.count && i < 8; ++i) out << " " << o.indices[size_t(i)];
    if (o.count > 8) out << " ... " << o.indices[size_t(o.count - 1)];
    return out;
}

Outcome Plain(const TemplateRecord& probe, const std::vector<TemplateRecord>& gallery, uint32_t level) {
    Outcome o;
    o.status = Velquist(&probe, gallery.data(), int32_t(gallery.size()), level, o.indices.data(), &o.count);
    return o;
}

Outcome Parallel(const TemplateRecord& probe, const std::vector<TemplateRecord>& gallery, uint32_t level,
                 int32_t threads) {
    Outcome o;
    o.status = Velquist_Search_Parallel(&probe, gallery.data(), int32_t(gallery.size()), level, o.indices.data(),
                                        &o.count, threads);
    return o;
}

struct Gallery_Free {
    void operator()(VelquistGallery* g) const { Velquist_Gallery_Free(g); }
};
using PreparedGallery = std::unique_ptr<VelquistGallery, Gallery_Free>;

PreparedGallery Prepare(const std::vector<TemplateRecord>& gallery, int32_t threads) {
    VelquistGallery* g = nullptr;
    EXPECT_EQ(VELQUIST_ENROL_OK, Velquist_Gallery_Prepare(gallery.data(), int32_t(gallery.size()), threads, &g));
    return PreparedGallery(g);
}

Outcome Searched(const VelquistGallery* g, const TemplateRecord& probe, uint32_t level, int32_t threads) {
    Outcome o;
    o.status = Velquist_Gallery_Search(g, &probe, level, o.indices.data(), &o.count, threads);
    return o;
}

// How the compared searches ended, so that a case table can show it reached
// what it is meant to reach.
struct Seen {
    int limit = 0, ok = 0, with_matches = 0, undecodable = 0;
};

// Velquist on the gallery, then both searches with every thread count.
void Expect_Same_Results(const std::vector<TemplateRecord>& gallery, const TemplateRecord& probe,
                         const std::vector<uint32_t>& levels, const VelquistGallery* prepared, const char* name,
                         Seen& seen) {
    for (uint32_t level : levels) {
        const Outcome want = Plain(probe, gallery, level);
        seen.limit += want.status == VELQUIST_RESULT_LIMIT;
        seen.ok += want.status == VELQUIST_OK;
        seen.with_matches += want.count > 0;
        seen.undecodable += want.status == VELQUIST_PROBE_UNDECODABLE;
        for (int32_t threads : THREADS) {
            EXPECT_EQ(want, Parallel(probe, gallery, level, threads))
                << name << ", level " << level << ", " << threads << " threads";
            EXPECT_EQ(want, Searched(prepared, probe, level, threads))
                << name << " prepared, level " << level << ", " << threads << " threads";
        }
    }
}

// ---------------------------------------------------------------------------
// Prepared records

TEST(PreparedRecords, ScoreExactlyAsTheRecordsThemselves) {
    // Impressions of a few fingers (from 6 to 60 minutiae, so from a handful
    // of pairs to the 200 cap) and hostile records, each the probe in turn.
    synth::Rng rng{Test_Seed() * 7919 + 3};
    std::vector<TemplateRecord> records;
    for (int f = 0; f < 8; ++f) {
        const synth::Finger finger = synth::Make_Finger(rng, rng.Uniform(8, 60));
        for (int i = 0; i < 5; ++i)
            records.push_back(synth::To_Record(synth::Make_Impression(finger, rng, synth::ImpressionNoise{})));
    }
    for (const TemplateRecord& r : test::Hostile_Records(Test_Seed() + 5)) records.push_back(r);

    auto work = std::make_unique<WorkArea>();
    std::vector<PackedGallerySide> sides(records.size());
    for (size_t k = 0; k < records.size(); ++k) Prepare_Gallery_Record(*work, records[k], sides[k]);
    int scored = 0;
    for (const TemplateRecord& probe : records) {
        Prepare_Match_Probe(*work, probe);
        for (size_t k = 0; k < records.size(); ++k) {
            const int32_t want = Match_Record(*work, records[k]);
            ASSERT_EQ(want, Match_Prepared_Record(*work, sides[k])) << "record " << k;
            scored += want > 0;
        }
    }
    EXPECT_GT(scored, int(records.size())) << "the records should score against one another";
}

TEST(PreparedRecords, UnpackGivesTheSideTheRecordBuilds) {
    synth::Rng rng{Test_Seed() * 131 + 9};
    auto built = std::make_unique<WorkArea>();
    auto unpacked = std::make_unique<WorkArea>();
    std::memset(unpacked.get(), 0x5A, sizeof(WorkArea));   // stale contents must not show
    for (int r = 0; r < 40; ++r) {
        const synth::Finger finger = synth::Make_Finger(rng, rng.Uniform(6, 60));
        const TemplateRecord record = synth::To_Record(finger.minutiae);
        PackedGallerySide packed;
        Prepare_Gallery_Record(*built, record, packed);
        ASSERT_NE(0, packed.minutia_count);
        Unpack_Gallery_Side(packed, unpacked->matcher.state.gallery);
        const GallerySide& a = built->matcher.state.gallery;
        const GallerySide& b = unpacked->matcher.state.gallery;
        ASSERT_EQ(a.minutiae.count, b.minutiae.count);
        for (int j = 0; j < MAX_MINUTIAE; ++j) {
            const Minutia& m = a.minutiae.minutiae[j];
            const Minutia& u = b.minutiae.minutiae[j];
            ASSERT_TRUE(m.feature_word == u.feature_word && m.x == u.x && m.y == u.y && m.kind == u.kind &&
                        m.direction == u.direction) << "record " << r << ", minutia " << j;
        }
        EXPECT_EQ(a.centre_x, b.centre_x);
        EXPECT_EQ(a.centre_y, b.centre_y);
        ASSERT_EQ(a.pair_count, b.pair_count);
        for (int g = 0; g < a.pair_count; ++g) {
            const MinutiaPair& p = a.records[g];
            const MinutiaPair& u = b.records[g];
            ASSERT_EQ(p.end_a - a.minutiae.minutiae, u.end_a - b.minutiae.minutiae) << "pair " << g;
            ASSERT_EQ(p.end_b - a.minutiae.minutiae, u.end_b - b.minutiae.minutiae) << "pair " << g;
            ASSERT_TRUE(p.length == u.length && p.line_direction == u.line_direction && p.angle_a == u.angle_a &&
                        p.angle_b == u.angle_b) << "pair " << g;
        }
    }
}

// ---------------------------------------------------------------------------
// The candidate sort over threads

TEST(ParallelCandidateOrder, EqualsTheWholeSort) {
    // Pre-scores as the pre-screen gives them (mostly small, many equal),
    // and the shapes that make a quicksort degenerate.
    std::mt19937 rng{uint32_t(Test_Seed())};
    struct Shape { const char* name; int32_t n; int kind; };
    const Shape shapes[] = {
        {"SmallRange", 30000, 0}, {"WideRange", 100000, 1}, {"AllEqual", 40000, 2}, {"Ascending", 30000, 3},
        {"Descending", 30000, 4}, {"TwoValues", 50000, 5}, {"MostlyZero", 100000, 6}, {"Short", 5000, 0},
    };
    WorkerPool pool;
    auto work = std::make_unique<WorkArea>();
    for (const Shape& s : shapes) {
        std::vector<int32_t> pre(size_t(s.n));
        for (int32_t k = 0; k < s.n; ++k) {
            switch (s.kind) {
                case 0: pre[size_t(k)] = int32_t(rng() % 300); break;
                case 1: pre[size_t(k)] = int32_t(rng() % 2737); break;
                case 2: pre[size_t(k)] = 144; break;
                case 3: pre[size_t(k)] = -k; break;   // keys ascending after the negation
                case 4: pre[size_t(k)] = k; break;
                case 5: pre[size_t(k)] = int32_t(rng() % 2) * 500; break;
                default: pre[size_t(k)] = rng() % 50 == 0 ? int32_t(rng() % 2737) : 0; break;
            }
        }
        std::vector<int32_t> want_keys = pre, want_order(size_t(s.n));
        Order_Candidates(*work, want_keys.data(), want_order.data(), s.n);
        // All of them, and the 10,000 that the indexed scan reads.
        for (int32_t needed : {s.n, std::min(s.n, 10000)}) {
            for (int32_t participants : {1, 2, 3, 8, 16}) {
                std::vector<int32_t> keys = pre, order(size_t(s.n));
                Begin_Candidate_Order(keys.data(), order.data(), 0, s.n);
                Sort_Candidates_Parallel(keys.data(), order.data(), s.n, needed, participants, pool, *work);
                const auto first = [needed](const std::vector<int32_t>& v) {
                    return std::vector<int32_t>(v.begin(), v.begin() + needed);
                };
                EXPECT_EQ(first(want_order), first(order)) << s.name << ", " << participants << " participants";
                EXPECT_EQ(first(want_keys), first(keys)) << s.name << ", " << participants << " participants";
            }
        }
    }
}

// Splits [begin, end) again and again, down to a random depth, and sorts
// what is left; the parts go in reverse order, as no sequential sort would.
void Split_And_Sort(WorkArea& work, int32_t* keys, int32_t* order, int32_t begin, int32_t end, int depth,
                    std::mt19937& rng) {
    if (end - begin < 2 || depth == 0 || rng() % 4 == 0) {
        Sort_Candidate_Range(work, keys, order, begin, end);
        return;
    }
    const CandidateSplit s = Split_Candidate_Range(keys, order, begin, end);
    ASSERT_TRUE(begin <= s.left_begin && s.left_begin <= s.left_end && s.left_end <= s.right_begin &&
                s.right_begin <= s.right_end && s.right_end <= end);
    Split_And_Sort(work, keys, order, s.right_begin, s.right_end, depth - 1, rng);
    Split_And_Sort(work, keys, order, s.left_begin, s.left_end, depth - 1, rng);
}

TEST(ParallelCandidateOrder, SplitAtAnyDepthEqualsTheWholeSort) {
    std::mt19937 rng{uint32_t(Test_Seed()) + 1};
    auto work = std::make_unique<WorkArea>();
    for (int trial = 0; trial < 400; ++trial) {
        const int32_t n = int32_t(rng() % 3000) + 2;
        const uint32_t values = 1 + rng() % (trial % 3 == 0 ? 3 : 200);
        const size_t size = static_cast<size_t>(n);
        std::vector<int32_t> pre(size);
        for (int32_t& v : pre) v = int32_t(rng() % values);
        if (trial % 5 == 1) std::sort(pre.begin(), pre.end());   // runs that defeat a plain quicksort
        std::vector<int32_t> want_keys = pre, want_order(size);
        Order_Candidates(*work, want_keys.data(), want_order.data(), n);
        std::vector<int32_t> keys = pre, order(size);
        Begin_Candidate_Order(keys.data(), order.data(), 0, n);
        Split_And_Sort(*work, keys.data(), order.data(), 0, n, 12, rng);
        ASSERT_EQ(want_order, order) << "trial " << trial << ", " << n << " keys of " << values << " values";
    }
}

// ---------------------------------------------------------------------------
// Searches

// Galleries of mostly empty records (malformed, scoring 0 at no cost), with
// unrelated fingers, hostile records and the probe's impressions among them.
struct GalleryMaker {
    synth::Rng rng;
    synth::Finger finger;                    // the probe's
    std::vector<TemplateRecord> unrelated;   // described
    std::vector<TemplateRecord> hostile;

    explicit GalleryMaker(uint64_t seed) : rng{seed} {
        finger = synth::Make_Finger(rng, 30);
        for (int k = 0; k < 300; ++k) {
            const synth::Finger other = synth::Make_Finger(rng, rng.Uniform(8, 24));
            unrelated.push_back(Described(other.minutiae));
        }
        hostile = test::Hostile_Records(seed + 1);
    }
    TemplateRecord Probe() { return Described(finger.minutiae); }
    // Harsh noise, so that the scores spread over the thresholds.
    TemplateRecord Impression() {
        synth::ImpressionNoise noise;
        noise.missed_percent = 50;
        noise.position_jitter = 5;
        noise.spurious = 10;
        return Described(synth::Make_Impression(finger, rng, noise));
    }
    // Every filler_step-th record unrelated, every 97th hostile, the rest empty.
    std::vector<TemplateRecord> Filled(int32_t n, int32_t filler_step) {
        std::vector<TemplateRecord> g(size_t(n), Empty_Record());
        for (int32_t k = 0; k < n; k += filler_step) g[size_t(k)] = unrelated[rng.Next() % unrelated.size()];
        for (int32_t k = 5; k < n; k += 97) g[size_t(k)] = hostile[rng.Next() % hostile.size()];
        return g;
    }
};

TEST(ParallelSearch, LinearScanAsVelquist) {
    GalleryMaker make(Test_Seed() * 31 + 1);
    const TemplateRecord probe = make.Probe();
    // Copies of the probe (every one a match) and impressions (matches at some
    // levels) at first..first + count - 1, every step-th position.
    struct Case { const char* name; int32_t n, first, count, step; bool copies; };
    const Case cases[] = {
        {"OneRecord", 1, 0, 1, 1, true},
        {"TwoRecordsMatchLast", 2, 1, 1, 1, true},
        {"ImpressionsSpread", 3000, 3, 150, 19, false},
        {"LimitEarly", 5000, 10, 400, 2, true},
        {"LimitOnTheLastRecord", 1000, 800, 200, 1, true},
        {"LimitLate", 29999, 29000, 300, 3, true},
        {"FewMatchesToTheEnd", 29999, 100, 120, 241, false},
        {"OneBelowTheLimit", 8000, 4000, 199, 17, true},
    };
    Seen seen;
    for (const Case& c : cases) {
        std::vector<TemplateRecord> gallery = make.Filled(c.n, 29);
        for (int32_t i = 0; i < c.count; ++i) {
            const int32_t k = c.first + i * c.step;
            if (k < c.n) gallery[size_t(k)] = c.copies && i % 3 != 2 ? probe : make.Impression();
        }
        const PreparedGallery prepared = Prepare(gallery, c.copies ? 3 : 0);
        Expect_Same_Results(gallery, probe, {0, 1, 2, 3, 4, 5, 6, 7}, prepared.get(), c.name, seen);
    }
    EXPECT_GE(seen.limit, 16) << "the cases should reach the 200th match, early and late";
    EXPECT_GE(seen.ok, 16);
}

TEST(ParallelSearch, IndexedScanAsVelquist) {
    GalleryMaker make(Test_Seed() * 37 + 2);
    const TemplateRecord probe = make.Probe();
    Seen seen;
    {
        // Described copies and impressions pre-score high: the 200th match
        // comes among the first candidates.
        std::vector<TemplateRecord> gallery = make.Filled(30000, 5);
        for (int32_t k = 11; k < 30000; k += 83) gallery[size_t(k)] = k % 3 ? probe : make.Impression();
        const PreparedGallery prepared = Prepare(gallery, 2);
        Expect_Same_Results(gallery, probe, {0, 5}, prepared.get(), "LimitEarly", seen);
    }
    {
        // No record has descriptors: all pre-score 0, the candidates are
        // positions 0..9,999, and the copies lie at the end of them.
        std::vector<TemplateRecord> gallery = make.Filled(30000, 29);
        for (TemplateRecord& r : gallery) r = Without_Descriptors(r);
        for (int32_t k = 9500; k < 10200; k += 2) gallery[size_t(k)] = Without_Descriptors(probe);
        const PreparedGallery prepared = Prepare(gallery, 3);
        Expect_Same_Results(gallery, probe, {1, 6}, prepared.get(), "LimitLate", seen);
    }
    {
        // Unrelated fingers everywhere, many pre-scores equal; a few
        // impressions, some with descriptors and some without.
        std::vector<TemplateRecord> gallery = make.Filled(31000, 2);
        for (int32_t k = 7; k < 31000; k += 401)
            gallery[size_t(k)] = k % 2 ? make.Impression() : Without_Descriptors(make.Impression());
        const PreparedGallery prepared = Prepare(gallery, 16);
        Expect_Same_Results(gallery, probe, {2, 7}, prepared.get(), "FewMatchesAmongMany", seen);
        Expect_Same_Results(gallery, make.Impression(), {3, 4}, prepared.get(), "FewMatchesImpressionProbe", seen);
    }
    {
        // A tie at the boundary: a third of the records pre-score above the
        // rest, which pre-score 0, so the sort picks which records of
        // pre-score 0 complete the 10,000 candidates. Copies of the probe
        // without descriptors (pre-score 0, scoring high) lie among both the
        // picked and the others; impressions among the higher ones.
        std::vector<TemplateRecord> gallery = make.Filled(36000, 1);
        for (int32_t k = 0; k < 36000; ++k)
            if (k % 3) gallery[size_t(k)] = Without_Descriptors(gallery[size_t(k)]);
        for (int32_t k = 4; k < 36000; k += 181) gallery[size_t(k)] = Without_Descriptors(probe);
        for (int32_t k = 9; k < 36000; k += 311) gallery[size_t(k)] = make.Impression();
        // The case is what it says: candidates of pre-score 0 among the
        // 10,000, and copies both among them and past them.
        std::vector<int32_t> pre(gallery.size()), order(gallery.size());
        ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_PreScores(&probe, gallery.data(), int32_t(gallery.size()), pre.data()));
        const std::vector<int32_t> pre_scores = pre;
        auto work = std::make_unique<WorkArea>();
        Order_Candidates(*work, pre.data(), order.data(), int32_t(gallery.size()));
        const TemplateRecord copy_record = Without_Descriptors(probe);
        int32_t tied = 0, copies_in = 0, copies_out = 0;
        for (size_t i = 0; i < order.size(); ++i) {
            const size_t k = size_t(order[i]);
            const bool copy = std::memcmp(&gallery[k], &copy_record, sizeof copy_record) == 0;
            tied += i < 10000 && pre_scores[k] == 0;
            copies_in += i < 10000 && copy;
            copies_out += i >= 10000 && copy;
        }
        EXPECT_GT(tied, 1000);
        EXPECT_GT(copies_in, 10);
        EXPECT_GT(copies_out, 10);
        const PreparedGallery prepared = Prepare(gallery, 0);
        Expect_Same_Results(gallery, probe, {0, 7}, prepared.get(), "TieAtTheBoundary", seen);
    }
    for (int32_t copy_step : {97, 23}) {
        // A tie at the top: two thirds of the records carry the probe's
        // descriptors, so every candidate pre-scores the highest and the
        // sort alone picks the 10,000 of them, moving records as it goes;
        // some of them (the probe itself) match, the others are unrelated
        // minutiae. The rest pre-score 0.
        std::vector<TemplateRecord> gallery = make.Filled(30000, 1);
        for (int32_t k = 0; k < 30000; ++k) {
            TemplateRecord& r = gallery[size_t(k)];
            r = k % 3 == 0 ? Without_Descriptors(r) : k % copy_step == 1 ? probe : With_Descriptors_Of(r, probe);
        }
        std::vector<int32_t> pre(gallery.size());
        ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_PreScores(&probe, gallery.data(), int32_t(gallery.size()), pre.data()));
        EXPECT_GT(pre[1], 0);
        EXPECT_EQ(20000, std::count(pre.begin(), pre.end(), pre[1])) << "the tie holds every candidate";
        const PreparedGallery prepared = Prepare(gallery, 0);
        Expect_Same_Results(gallery, probe, {3}, prepared.get(), "TieAtTheTop", seen);
    }
    EXPECT_GE(seen.limit, 5);
    EXPECT_GE(seen.ok, 5);
    EXPECT_GE(seen.with_matches, 11);
}

TEST(ParallelSearch, MalformedProbesAsVelquist) {
    GalleryMaker make(Test_Seed() * 41 + 3);
    const TemplateRecord probe = make.Probe();
    std::vector<TemplateRecord> linear = make.Filled(2000, 3), indexed = make.Filled(30000, 29);
    for (int32_t k = 0; k < 2000; k += 7) linear[size_t(k)] = probe;
    for (int32_t k = 0; k < 30000; k += 7) indexed[size_t(k)] = probe;
    const PreparedGallery prepared_linear = Prepare(linear, 3);
    const PreparedGallery prepared_indexed = Prepare(indexed, 3);
    Seen seen;
    for (size_t h = 0; h < make.hostile.size(); h += 3) {
        const TemplateRecord& bad = make.hostile[h];
        Expect_Same_Results(linear, bad, {uint32_t(h % 8)}, prepared_linear.get(), "Linear", seen);
        if (h % 2 == 0)
            Expect_Same_Results(indexed, bad, {uint32_t(h % 8)}, prepared_indexed.get(), "Indexed", seen);
    }
    EXPECT_GE(seen.undecodable, 2) << "some hostile probes should be undecodable";
}

TEST(ParallelSearch, BadArgumentsAsVelquist) {
    GalleryMaker make(Test_Seed() * 43 + 4);
    const TemplateRecord probe = make.Probe();
    const std::vector<TemplateRecord> gallery(3, probe);
    const PreparedGallery prepared = Prepare(gallery, 1);
    struct Case { const char* name; bool null_probe, null_gallery, null_indices, null_count; int32_t count; uint32_t level; int32_t threads; };
    const Case cases[] = {
        {"NullProbe", true, false, false, false, 3, 0, 1},
        {"NullGallery", false, true, false, false, 3, 0, 1},
        {"NullIndices", false, false, true, false, 3, 0, 1},
        {"NullCount", false, false, false, true, 3, 0, 1},
        {"CountZero", false, false, false, false, 0, 0, 1},
        {"CountAboveLargest", false, false, false, false, 100001, 0, 1},
        {"LevelEight", false, false, false, false, 3, 8, 1},
        {"NegativeThreads", false, false, false, false, 3, 0, -1},
    };
    for (const Case& c : cases) {
        Outcome o;
        o.status = Velquist_Search_Parallel(c.null_probe ? nullptr : &probe, c.null_gallery ? nullptr : gallery.data(),
                                            c.count, c.level, c.null_indices ? nullptr : o.indices.data(),
                                            c.null_count ? nullptr : &o.count, c.threads);
        EXPECT_EQ(Outcome{VELQUIST_BAD_ARGUMENT}, o) << c.name;
        if (c.null_gallery || c.count != 3) continue;   // the prepared gallery has its records and count
        Outcome p;
        p.status = Velquist_Gallery_Search(prepared.get(), c.null_probe ? nullptr : &probe, c.level,
                                           c.null_indices ? nullptr : p.indices.data(),
                                           c.null_count ? nullptr : &p.count, c.threads);
        EXPECT_EQ(Outcome{VELQUIST_BAD_ARGUMENT}, p) << c.name << " prepared";
    }
    Outcome o;
    o.status = Velquist_Gallery_Search(nullptr, &probe, 0, o.indices.data(), &o.count, 1);
    EXPECT_EQ(Outcome{VELQUIST_BAD_ARGUMENT}, o) << "null gallery";

    struct PrepareCase { const char* name; bool null_gallery; int32_t count, threads; };
    for (const PrepareCase& c : {PrepareCase{"CountZero", false, 0, 1}, PrepareCase{"CountAboveLargest", false, 100001, 1},
                                 PrepareCase{"NegativeThreads", false, 3, -1}, PrepareCase{"NullGallery", true, 3, 1}}) {
        VelquistGallery* g = reinterpret_cast<VelquistGallery*>(&o);   // must come back null
        EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT,
                  Velquist_Gallery_Prepare(c.null_gallery ? nullptr : gallery.data(), c.count, c.threads, &g)) << c.name;
        EXPECT_EQ(nullptr, g) << c.name;
    }
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Gallery_Prepare(gallery.data(), 3, 1, nullptr));
    Velquist_Gallery_Free(nullptr);
}

// Fails the acquisition numbered fail_at and keeps count of what is held.
struct FailingAllocator {
    int fail_at = 0;
    int acquired = 0;
    int held = 0;
    static void* Acquire(size_t bytes, void* context) {
        auto* self = static_cast<FailingAllocator*>(context);
        if (++self->acquired == self->fail_at) return nullptr;
        ++self->held;
        return std::malloc(bytes);
    }
    static void Release(void* block, void* context) {
        --static_cast<FailingAllocator*>(context)->held;
        std::free(block);
    }
};

TEST(ParallelSearch, EachBlockFailureGivesNoMemoryAsVelquist) {
    GalleryMaker make(Test_Seed() * 47 + 5);
    const TemplateRecord probe = make.Probe();
    // A linear gallery of copies, and an indexed one with copies and
    // impressions. The indexed scan over threads takes a fourth block, for
    // the comparisons beside the sort; without it, it sorts first and then
    // compares, with the same results.
    std::vector<TemplateRecord> indexed = make.Filled(30000, 3);
    for (int32_t k = 2; k < 30000; k += 97) indexed[size_t(k)] = k % 2 ? probe : make.Impression();
    const std::vector<TemplateRecord> galleries[] = {std::vector<TemplateRecord>(40, probe), indexed};
    WorkerPool pool;
    for (const std::vector<TemplateRecord>& gallery : galleries) {
        const int32_t n = int32_t(gallery.size());
        for (int fail_at = 1; fail_at <= 5; ++fail_at) {
            for (uint32_t level : {0u, 6u}) {
                FailingAllocator allocator;
                allocator.fail_at = fail_at;
                const SearchGallery g{gallery.data(), nullptr, nullptr, n};
                Outcome o;
                o.status = Search_Parallel(&probe, g, level, o.indices.data(), &o.count, 3, pool,
                                           BlockAllocator{FailingAllocator::Acquire, FailingAllocator::Release,
                                                          &allocator});
                if (fail_at <= 3) {
                    EXPECT_EQ(Outcome{STATUS_NO_MEMORY}, o) << n << " records, block " << fail_at;
                } else {
                    EXPECT_EQ(Plain(probe, gallery, level), o) << n << " records, block " << fail_at << " refused";
                }
                EXPECT_EQ(0, allocator.held) << n << " records, block " << fail_at;
            }
        }
    }
}

TEST(ParallelSearch, ManyCallersAtOnce) {
    GalleryMaker make(Test_Seed() * 53 + 6);
    std::vector<TemplateRecord> gallery = make.Filled(30500, 3);
    for (int32_t k = 1; k < 30500; k += 151) gallery[size_t(k)] = make.Impression();
    const PreparedGallery prepared = Prepare(gallery, 0);
    struct Job { TemplateRecord probe; uint32_t level; int32_t count; int32_t threads; };
    std::vector<Job> jobs;
    for (int j = 0; j < 8; ++j) jobs.push_back(Job{j % 4 ? make.Impression() : make.Probe(), uint32_t(j), 0, 1 + j % 3});
    std::vector<Outcome> want;
    for (const Job& job : jobs) want.push_back(Plain(job.probe, gallery, job.level));

    // Each job searches the prepared gallery and, through the library's
    // workers, the plain one: both pools serve several callers at once.
    std::vector<Outcome> got(jobs.size()), got_plain(jobs.size());
    std::vector<std::thread> callers;
    for (size_t j = 0; j < jobs.size(); ++j) {
        callers.emplace_back([&, j] {
            got[j] = Searched(prepared.get(), jobs[j].probe, jobs[j].level, jobs[j].threads);
            got_plain[j] = Parallel(jobs[j].probe, gallery, jobs[j].level, jobs[j].threads + 1);
        });
    }
    for (std::thread& t : callers) t.join();
    int with_matches = 0;
    for (size_t j = 0; j < jobs.size(); ++j) {
        EXPECT_EQ(want[j], got[j]) << "job " << j;
        EXPECT_EQ(want[j], got_plain[j]) << "job " << j << ", plain gallery";
        with_matches += want[j].count > 0;
    }
    EXPECT_GE(with_matches, 4);
}

TEST(PreparedGallery, KeepsNothingOfTheCallersBuffer) {
    GalleryMaker make(Test_Seed() * 59 + 7);
    const TemplateRecord probe = make.Probe();
    std::vector<TemplateRecord> gallery = make.Filled(600, 2);
    for (int32_t k = 0; k < 600; k += 5) gallery[size_t(k)] = make.Impression();
    const std::vector<TemplateRecord> kept = gallery;
    const PreparedGallery prepared = Prepare(gallery, 2);
    for (TemplateRecord& r : gallery) std::memset(&r, 0xA5, sizeof r);
    gallery.clear();
    gallery.shrink_to_fit();
    for (uint32_t level = 0; level < 8; level += 3)
        EXPECT_EQ(Plain(probe, kept, level), Searched(prepared.get(), probe, level, 2)) << "level " << level;
}

// Many probes of one prepared gallery at once, and both scores of many
// pairs: each as the single call gives it, for every number of threads.
TEST(ManySearches, EachAsItsOwnSearch) {
    GalleryMaker make(Test_Seed() * 67 + 9);
    const TemplateRecord probe = make.Probe();
    for (int32_t n : {700, 30000}) {
        std::vector<TemplateRecord> gallery = make.Filled(n, 5);
        for (int32_t k = 3; k < n; k += n / 150) gallery[size_t(k)] = k % 3 ? probe : make.Impression();
        std::vector<TemplateRecord> probes = {probe, make.Impression(), gallery[3], Empty_Record(), gallery[size_t(n - 1)]};
        const PreparedGallery prepared = Prepare(gallery, 0);
        for (uint32_t level : {0u, 6u})
            for (int32_t threads : {1, 2, 7, 0}) {
                const size_t m = probes.size();
                std::vector<int32_t> status(m, 99), counts(m, UNTOUCHED), found(m * VELQUIST_MAX_RESULTS, UNTOUCHED);
                ASSERT_EQ(VELQUIST_ENROL_OK,
                          Velquist_Gallery_Search_Many(prepared.get(), probes.data(), int32_t(m), level, status.data(),
                                                       counts.data(), found.data(), threads));
                for (size_t i = 0; i < m; ++i) {
                    const Outcome want = Searched(prepared.get(), probes[i], level, 1);
                    EXPECT_EQ(want.status, status[i]) << n << " records, probe " << i << ", " << threads << " threads";
                    EXPECT_EQ(want.count, counts[i]) << n << " records, probe " << i;
                    for (int32_t j = 0; j < want.count && j < counts[i]; ++j)
                        EXPECT_EQ(want.indices[size_t(j)], found[i * VELQUIST_MAX_RESULTS + size_t(j)]);
                }
            }
        // Both scores of pairs spread over the gallery, against Velquist_Scores.
        std::vector<VelquistDuplicate> pairs;
        for (int64_t a = 0; a + 7 < n && pairs.size() < 400; a += n / 97) pairs.push_back(VelquistDuplicate{a, (a * 31 + 7) % n});
        pairs.push_back(VelquistDuplicate{3, 3});
        for (int32_t threads : {1, 5, 0}) {
            std::vector<int32_t> ab(pairs.size(), -1), ba(pairs.size(), -1);
            ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_Pair_Scores(gallery.data(), n, pairs.data(), int64_t(pairs.size()),
                                                              ab.data(), ba.data(), threads));
            for (size_t i = 0; i < pairs.size(); ++i) {
                int32_t want_ab = -1, want_ba = -1;
                ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_Scores(&gallery[size_t(pairs[i].a)], &gallery[size_t(pairs[i].b)], 1, &want_ab));
                ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_Scores(&gallery[size_t(pairs[i].b)], &gallery[size_t(pairs[i].a)], 1, &want_ba));
                EXPECT_EQ(want_ab, ab[i]) << "pair " << i << ", " << threads << " threads";
                EXPECT_EQ(want_ba, ba[i]) << "pair " << i << ", " << threads << " threads";
            }
        }
    }
    // Bad arguments write nothing.
    std::vector<TemplateRecord> gallery = make.Filled(10, 1);
    const PreparedGallery prepared = Prepare(gallery, 1);
    int32_t status = 99, count = UNTOUCHED, found[VELQUIST_MAX_RESULTS];
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Gallery_Search_Many(nullptr, &probe, 1, 0, &status, &count, found, 1));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Gallery_Search_Many(prepared.get(), &probe, -1, 0, &status, &count, found, 1));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Gallery_Search_Many(prepared.get(), &probe, 1, 0, &status, &count, found, -1));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Gallery_Search_Many(prepared.get(), nullptr, 1, 0, &status, &count, found, 1));
    EXPECT_EQ(99, status);
    EXPECT_EQ(UNTOUCHED, count);
    int32_t ab = -1, ba = -1;
    const VelquistDuplicate outside{0, 10};
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Pair_Scores(gallery.data(), 10, &outside, 1, &ab, &ba, 1));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Pair_Scores(gallery.data(), 10, &outside, -1, &ab, &ba, 1));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Pair_Scores(nullptr, 10, &outside, 1, &ab, &ba, 1));
    EXPECT_EQ(-1, ab);
    EXPECT_EQ(-1, ba);
}

// Records prepared into the caller's arrays: a search of any run of them is
// Velquist of those records, linear and indexed, the run moved as bytes too.
TEST(PreparedRecords, SearchOfAnyRunAsVelquistOfThoseRecords) {
    GalleryMaker make(Test_Seed() * 61 + 8);
    const TemplateRecord probe = make.Probe();
    std::vector<TemplateRecord> gallery = make.Filled(31000, 5);
    for (int32_t k = 7; k < 31000; k += 97) gallery[size_t(k)] = k % 3 ? probe : make.Impression();
    struct alignas(VELQUIST_PREPARED_BLOCK_ALIGN) Block { uint8_t bytes[VELQUIST_PREPARED_BLOCK_BYTES]; };
    std::vector<uint16_t> sides(gallery.size() * VELQUIST_PREPARED_SIDE_BYTES / 2);
    std::vector<Block> blocks(gallery.size());
    ASSERT_EQ(VELQUIST_ENROL_OK, Velquist_Prepare_Records(gallery.data(), int32_t(gallery.size()), 0, sides.data(),
                                                          blocks.data()));
    const auto side_of = [&](size_t k) { return reinterpret_cast<const uint8_t*>(sides.data()) + k * VELQUIST_PREPARED_SIDE_BYTES; };
    struct Run { size_t first; int32_t count; };
    for (const Run& r : {Run{0, 31000}, Run{1, 30000}, Run{500, 3001}, Run{30999, 1}}) {
        const std::vector<TemplateRecord> slice(gallery.begin() + long(r.first), gallery.begin() + long(r.first) + r.count);
        // The run's bytes copied elsewhere search as they did in place.
        const std::vector<uint16_t> moved_sides(sides.begin() + long(r.first * VELQUIST_PREPARED_SIDE_BYTES / 2),
                                                sides.begin() + long((r.first + size_t(r.count)) * VELQUIST_PREPARED_SIDE_BYTES / 2));
        const std::vector<Block> moved_blocks(blocks.begin() + long(r.first), blocks.begin() + long(r.first) + r.count);
        for (uint32_t level : {0u, 4u, 7u})
            for (int32_t threads : {1, 3, 0}) {
                const Outcome want = Plain(probe, slice, level);
                Outcome got, moved;
                got.status = Velquist_Search_Prepared(&probe, side_of(r.first), &blocks[r.first], r.count, level,
                                                      got.indices.data(), &got.count, threads);
                moved.status = Velquist_Search_Prepared(&probe, moved_sides.data(), moved_blocks.data(), r.count,
                                                        level, moved.indices.data(), &moved.count, threads);
                EXPECT_EQ(want, got) << "from " << r.first << ", level " << level << ", " << threads << " threads";
                EXPECT_EQ(want, moved) << "moved, from " << r.first << ", level " << level;
            }
    }
    // Bad arguments: null or misaligned arrays, counts out of range, negative threads.
    Outcome o;
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Search_Prepared(&probe, nullptr, blocks.data(), 3, 0,
                                                                    o.indices.data(), &o.count, 1));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Search_Prepared(&probe, side_of(0), blocks.data()->bytes + 1, 3,
                                                                    0, o.indices.data(), &o.count, 1));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Search_Prepared(&probe, side_of(0) + 1, blocks.data(), 3, 0,
                                                                    o.indices.data(), &o.count, 1));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Search_Prepared(&probe, side_of(0), blocks.data(), 0, 0,
                                                                    o.indices.data(), &o.count, 1));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Search_Prepared(&probe, side_of(0), blocks.data(), 3, 8,
                                                                    o.indices.data(), &o.count, 1));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Prepare_Records(gallery.data(), 0, 1, sides.data(), blocks.data()));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Prepare_Records(gallery.data(), 100001, 1, sides.data(), blocks.data()));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Prepare_Records(gallery.data(), 3, -1, sides.data(), blocks.data()));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Prepare_Records(gallery.data(), 3, 1, sides.data(), blocks.data()->bytes + 8));
    EXPECT_EQ(VELQUIST_ENROL_BAD_ARGUMENT, Velquist_Prepare_Records(nullptr, 3, 1, sides.data(), blocks.data()));
}

}  // namespace
}  // namespace velquist
