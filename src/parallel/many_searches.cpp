/*
 * Spreads a batch of independent jobs, whole searches or pair scores, over a worker pool. An entry
 * point puts the inputs, the output arrays and an atomic counter into a struct on its own stack
 * and hands it to Run_Task; the participants, the caller among them, then draw job numbers from
 * the counter until none is left. Results go to slots chosen by job number, so no lock is needed
 * and the order of claiming does not show.
 */
#include "parallel/many_searches.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "search/scan.h"

namespace velquist {
namespace {

struct Many {
    const TemplateRecord* probes;
    int32_t probe_count;
    const SearchGallery* gallery;
    uint32_t level;
    int32_t* status;
    int32_t* counts;
    int32_t* indices;
    int32_t each;   // threads of one search
    WorkerPool* pool;
    std::atomic<int32_t> next{0};
};

// The work area goes unused here: Search_Parallel is given an allocator instead and runs its own
// task on the same pool, from inside this one.
void Run_Many(void* context, WorkArea&) {
    Many& m = *static_cast<Many*>(context);
    for (int32_t i; (i = m.next.fetch_add(1)) < m.probe_count;) {
        // Widened before multiplying: at 200 results a probe, a 32-bit product would overflow
        // beyond about 10.7 million probes.
        int32_t* const found = m.indices + std::size_t(i) * RESULT_LIMIT;
        m.counts[i] = 0;
        m.status[i] = Search_Parallel(&m.probes[i], *m.gallery, m.level, found, &m.counts[i], m.each, *m.pool,
                                      PLATFORM_ALLOCATOR);
    }
}

struct Pairs {
    const TemplateRecord* records;
    const int64_t* a;
    const int64_t* b;
    int64_t count;
    int32_t* ab;
    int32_t* ba;
    std::atomic<int64_t> next{0};
};

// A pair's two comparisons in the participant's own work area, each the
// first comparison of Compute_Match_Scores.
void Run_Pairs(void* context, WorkArea& work) {
    Pairs& p = *static_cast<Pairs*>(context);
    for (int64_t i; (i = p.next.fetch_add(1)) < p.count;) {
        // The positions are not checked, so a[i] and b[i] must lie within the records.
        const TemplateRecord& x = p.records[p.a[i]];
        const TemplateRecord& y = p.records[p.b[i]];
        Prepare_Match_Probe(work, x);
        p.ab[i] = Match_Record(work, y);
        // The work area serves one probe at a time, so each preparation must directly precede its
        // comparison.
        Prepare_Match_Probe(work, y);
        p.ba[i] = Match_Record(work, x);
    }
}

// The caller's work area of a task, freed at the end of the scope.
struct CallerWork {
    // May be null, which the users test before running anything. Must not be copied, as both
    // copies would free the same block.
    WorkArea* work = static_cast<WorkArea*>(std::malloc(WORK_AREA_BYTES));
    ~CallerWork() { std::free(work); }
};

}  // namespace

bool Search_Many(const TemplateRecord* probes, int32_t probe_count, const SearchGallery& gallery, uint32_t level,
                 int32_t* status, int32_t* counts, int32_t* indices, int32_t threads, WorkerPool& pool) {
    if (probe_count <= 0) return true;
    const int32_t participants = Participants(threads);
    const int32_t searches = std::min(participants, probe_count);
    CallerWork caller;
    if (!caller.work) return false;
    // With 8 participants and 3 probes, 3 searches run at once on 8 / 3 = 2 threads each; with 100
    // probes, 8 run on one thread each. As searches never exceeds participants, the quotient is at
    // least 1.
    Many m{probes, probe_count, &gallery, level, status, counts, indices, participants / searches, &pool};
    PoolTask task{Run_Many, &m, 0, 0};
    Run_Task(pool, task, searches - 1, *caller.work);
    // True means that the batch ran; whether a given search succeeded is in its status entry.
    return true;
}

bool Score_Pairs_Both_Ways(const TemplateRecord* records, const int64_t* a, const int64_t* b, int64_t pair_count,
                           int32_t* ab, int32_t* ba, int32_t threads, WorkerPool& pool) {
    if (pair_count <= 0) return true;
    // The minimum is taken in 64 bits before narrowing, as a pair count above the 32-bit range
    // would otherwise be cut.
    const int32_t participants = int32_t(std::min<int64_t>(Participants(threads), pair_count));
    CallerWork caller;
    if (!caller.work) return false;
    Pairs p{records, a, b, pair_count, ab, ba};
    PoolTask task{Run_Pairs, &p, 0, 0};
    // One fewer than the participants, since the caller works too, in its own area.
    Run_Task(pool, task, participants - 1, *caller.work);
    return true;
}

}  // namespace velquist
