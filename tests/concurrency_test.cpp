// Searches on many threads at once, each with its own arguments, give the
// results of the same searches run one after another.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/hostile_records.h"
#include "tools/synthetic.h"
#include "velquist.h"

namespace velquist {
namespace {

// A job borrows the gallery, which must outlive it, and searches only its first count records, so
// jobs of different sizes share one array.
struct Job {
    TemplateRecord probe;
    const std::vector<TemplateRecord>* gallery;
    int32_t count;
    uint32_t level;
};

struct Result {
    int32_t status = 99;
    int32_t count = -1;
    std::vector<int32_t> indices;
    bool operator==(const Result& o) const { return status == o.status && count == o.count && indices == o.indices; }
};

Result Run_Job(const Job& job) {
    int32_t indices[VELQUIST_MAX_RESULTS];
    Result r;
    r.status = Velquist(&job.probe, job.gallery->data(), job.count, job.level, indices, &r.count);
    // Only the indices counted as results are copied. The rest of the array is uninitialised and
    // must not reach the comparison.
    if (r.count > 0) r.indices.assign(indices, indices + r.count);
    return r;
}

TEST(ConcurrentSearches, EqualTheSerialResults) {
    // One shared, read-only gallery: impressions of a few fingers among
    // unrelated templates, long enough for both scans.
    synth::Rng rng{2024};
    std::vector<synth::Finger> fingers;
    for (int f = 0; f < 4; ++f) fingers.push_back(synth::Make_Finger(rng, 45));
    std::vector<TemplateRecord> gallery = synth::Make_Gallery(5, 31000);
    const synth::ImpressionNoise noise;
    // Since 97 leaves 1 when divided by 4, successive impressions take fingers 0, 1, 2, 3 in turn:
    // record 0 is of finger 0, 97 of finger 1, 194 of finger 2.
    for (int k = 0; k < 31000; k += 97) {
        gallery[size_t(k)] = synth::To_Record(synth::Make_Impression(fingers[size_t(k % 4)], rng, noise));
    }
    const std::vector<TemplateRecord> hostile = test::Hostile_Records(6);
    for (size_t k = 0; k < hostile.size(); ++k) gallery[k * 13 + 1] = hostile[k];

    std::vector<Job> jobs;
    // 29999 and 30000 sit on either side of the size at which the indexed scan takes over.
    const int32_t sizes[] = {700, 5000, 29999, 30000, 31000};
    for (int j = 0; j < 12; ++j) {
        // Jobs 4 and 9 search with a hostile probe; the other ten use a new impression of one of
        // the four fingers.
        const TemplateRecord probe =
            j % 5 == 4 ? hostile[size_t(j) % hostile.size()]
                       : synth::To_Record(synth::Make_Impression(fingers[size_t(j % 4)], rng, noise));
        jobs.push_back(Job{probe, &gallery, sizes[j % 5], uint32_t(j % 8)});
    }

    std::vector<Result> serial;
    for (const Job& job : jobs) serial.push_back(Run_Job(job));

    // Sized before any thread starts, so each thread writes its own element and nothing is
    // reallocated. j is captured by value because the loop changes it while threads run.
    std::vector<Result> parallel(jobs.size());
    std::vector<std::thread> threads;
    for (size_t j = 0; j < jobs.size(); ++j) threads.emplace_back([&, j] { parallel[j] = Run_Job(jobs[j]); });
    for (std::thread& t : threads) t.join();

    for (size_t j = 0; j < jobs.size(); ++j) EXPECT_TRUE(serial[j] == parallel[j]) << "job " << j;
    int with_matches = 0;
    for (const Result& r : serial) with_matches += r.count > 0;
    // Without this the test could pass on empty results that merely equal each other.
    EXPECT_GE(with_matches, 4) << "the jobs should find their fingers' impressions";
}

}  // namespace
}  // namespace velquist
