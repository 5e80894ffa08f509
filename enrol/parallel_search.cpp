#include "enrol/parallel_search.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "search/scan.h"

namespace velquist {
namespace {

// Chunks per participant: enough for the threads to even out, few enough
// that claiming costs nothing beside a comparison.
constexpr int32_t CHUNKS_PER_PARTICIPANT = 16;
constexpr int32_t MIN_SCORE_CHUNK = 4;
constexpr int32_t MAX_SCORE_CHUNKS = 2048;
constexpr int32_t PRESCORE_CHUNK = 256;
constexpr int32_t PREPARE_CHUNK = 64;

int32_t Chunk_Size(int32_t items, int32_t participants) {
    const int32_t wanted = participants * CHUNKS_PER_PARTICIPANT;
    int32_t chunk = (items + wanted - 1) / wanted;
    chunk = std::max(chunk, (items + MAX_SCORE_CHUNKS - 1) / MAX_SCORE_CHUNKS);
    return std::max(chunk, MIN_SCORE_CHUNK);
}

// Comparisons of items 0..items-1 (item i: gallery position positions[i],
// or i), each marked when its capped score is above the threshold.
struct ScoreTask {
    const TemplateRecord* probe;
    const SearchGallery* gallery;
    const int32_t* positions;   // null: item i is position i
    int32_t items;
    int32_t chunk;              // items per chunk; chunk c holds c x chunk onwards
    int32_t chunk_count;        // at most MAX_SCORE_CHUNKS
    int32_t threshold;
    int32_t* marks;             // per item: 1 above the threshold, else 0
    std::atomic<int32_t> next_chunk{0};
    // Chunks from here on are not needed: those before it hold 200 marks
    // or more. Only lowered, under lock; read anywhere.
    std::atomic<int32_t> cut{0};
    std::mutex lock;
    int32_t prefix = 0;         // chunks 0..prefix-1 are done
    int32_t prefix_marks = 0;   // and hold this many marks
    int32_t chunk_marks[MAX_SCORE_CHUNKS];
    bool chunk_done[MAX_SCORE_CHUNKS] = {};
};

void Finish_Chunk(ScoreTask& t, int32_t c, int32_t marks) {
    std::lock_guard<std::mutex> held(t.lock);
    t.chunk_marks[c] = marks;
    t.chunk_done[c] = true;
    int32_t cut = t.cut.load(std::memory_order_relaxed);
    if (marks == RESULT_LIMIT && c + 1 < cut) cut = c + 1;
    while (t.prefix < cut && t.chunk_done[t.prefix]) {
        t.prefix_marks += t.chunk_marks[t.prefix++];
        if (t.prefix_marks >= RESULT_LIMIT) {
            cut = t.prefix;
            break;
        }
    }
    t.cut.store(cut, std::memory_order_relaxed);
}

void Run_Scoring(void* context, WorkArea& work) {
    ScoreTask& t = *static_cast<ScoreTask*>(context);
    const PackedGallerySide* const prepared = t.gallery->prepared;
    const TemplateRecord* const records = t.gallery->records;
    bool probe_ready = false;
    for (;;) {
        const int32_t c = t.next_chunk.fetch_add(1, std::memory_order_relaxed);
        if (c >= t.chunk_count || c >= t.cut.load(std::memory_order_relaxed)) return;
        if (!probe_ready) {
            Prepare_Match_Probe(work, *t.probe);
            probe_ready = true;
        }
        const int32_t begin = c * t.chunk;
        const int32_t end = std::min(t.items, begin + t.chunk);
        int32_t marks = 0;
        bool needed = true;
        for (int32_t i = begin; i < end; ++i) {
            if (t.cut.load(std::memory_order_relaxed) <= c) {
                needed = false;   // every result lies in the chunks before this one
                break;
            }
            const int32_t k = t.positions ? t.positions[i] : i;
            // The next comparison's record is fetched while this one runs.
            if (i + 1 < end) {
                const int32_t next = t.positions ? t.positions[i + 1] : i + 1;
                if (prepared) Prefetch_Prepared_Record(prepared[next]);
                else Prefetch_Record(records[next]);
            }
            const int32_t raw = prepared ? Match_Prepared_Record(work, prepared[k]) : Match_Record(work, records[k]);
            const int32_t above = Capped_Score(raw) > t.threshold ? 1 : 0;
            t.marks[i] = above;
            marks += above;
            // Cap: nothing after the chunk's 200th mark can be reported.
            if (marks == RESULT_LIMIT) break;
        }
        if (needed) Finish_Chunk(t, c, marks);
    }
}

// Scores items 0..items-1 over the pool and appends the positions of the
// marked ones, in item order, to the results; returns the status.
int32_t Score_Items(const TemplateRecord& probe, const SearchGallery& gallery, const int32_t* positions,
                    int32_t items, int32_t threshold, int32_t* marks, int32_t participants, WorkerPool& pool,
                    WorkArea& work, int32_t* out_indices, int32_t& count) {
    ScoreTask t;
    t.probe = &probe;
    t.gallery = &gallery;
    t.positions = positions;
    t.items = items;
    t.chunk = Chunk_Size(items, participants);
    t.chunk_count = (items + t.chunk - 1) / t.chunk;
    t.threshold = threshold;
    t.marks = marks;
    t.cut.store(t.chunk_count);
    PoolTask task{Run_Scoring, &t, 0, 0};
    Run_Task(pool, task, participants - 1, work);

    // Every chunk before the cut was scored to its end or to its 200th mark.
    const int32_t end = int32_t(std::min<int64_t>(items, int64_t(t.cut.load()) * t.chunk));
    for (int32_t i = 0; i < end; ++i) {
        if (!marks[i]) continue;
        out_indices[count++] = positions ? positions[i] : i;
        if (count == RESULT_LIMIT) return STATUS_RESULT_LIMIT;
    }
    return STATUS_OK;
}

// Pre-scores of every record, written as the sort keys with their positions.
struct PreScoreTask {
    const TemplateRecord* probe;
    const TemplateRecord* records;
    const PreScoreBlock* blocks;   // used instead of the records when not null
    int32_t count;
    int32_t* keys;
    int32_t* order;
    const WorkArea* ready;      // the caller's work area, whose probe is prepared already
    std::atomic<int32_t> next{0};
};

void Run_PreScores(void* context, WorkArea& work) {
    PreScoreTask& t = *static_cast<PreScoreTask*>(context);
    bool probe_ready = &work == t.ready;
    for (;;) {
        const int32_t begin = t.next.fetch_add(PRESCORE_CHUNK, std::memory_order_relaxed);
        if (begin >= t.count) return;
        if (!probe_ready) {
            Prepare_PreScore_Probe(work, *t.probe);   // succeeds: the caller's did
            probe_ready = true;
        }
        const int32_t end = std::min(t.count, begin + PRESCORE_CHUNK);
        if (t.blocks) PreScore_Packed_Records(work, t.blocks, begin, end, t.keys);
        else PreScore_Records(work, t.records, begin, end, t.keys);
        Begin_Candidate_Order(t.keys, t.order, begin, end);
    }
}

// The candidate sort as independent ranges: a participant takes a pending
// range and either splits it (its parts pending) or sorts it whole. Only the
// first `needed` candidates are ever read, so a range that lies wholly past
// them is dropped: the sort of a range never moves an element out of it.
constexpr int32_t MAX_PENDING_RANGES = 256;
constexpr int32_t MIN_SPLIT_LENGTH = 4096;
// A range across the end of the needed candidates is split while at least
// this long, so that little is sorted past the end.
constexpr int32_t MIN_STRADDLING_SPLIT = 1024;
// A split whose shorter part is below a sixteenth of the range is not
// repeated on its parts, which are sorted whole: splitting them again could
// cost the whole range for a few elements each time.
constexpr int32_t SKEW_DIVISOR = 16;
constexpr int32_t SORT_PARTICIPANTS = 1;   // for the indexed scan's 10,000 candidates

struct SortTask {
    int32_t* keys;
    int32_t* order;
    int32_t needed;       // candidates 0..needed-1 are read afterwards
    int32_t split_from;   // ranges at least this long are split
    std::mutex lock;
    std::condition_variable changed;   // a range became pending, or the last busy participant finished
    int32_t begin[MAX_PENDING_RANGES];
    int32_t end[MAX_PENDING_RANGES];
    int32_t pending = 0;
    int32_t busy = 0;
};

bool Worth_Sorting(const SortTask& t, int32_t begin, int32_t end) { return end - begin >= 2 && begin < t.needed; }

bool Worth_Splitting(const SortTask& t, int32_t begin, int32_t end) {
    return end - begin >= t.split_from || (end > t.needed && end - begin >= MIN_STRADDLING_SPLIT);
}

// Sorts the parts of a split that will not be split again.
void Sort_Parts(SortTask& t, WorkArea& work, const CandidateSplit& s) {
    if (Worth_Sorting(t, s.left_begin, s.left_end))
        Sort_Candidate_Range(work, t.keys, t.order, s.left_begin, s.left_end);
    if (Worth_Sorting(t, s.right_begin, s.right_end))
        Sort_Candidate_Range(work, t.keys, t.order, s.right_begin, s.right_end);
}

void Pend(SortTask& t, int32_t begin, int32_t end) {
    if (!Worth_Sorting(t, begin, end)) return;
    t.begin[t.pending] = begin;
    t.end[t.pending] = end;
    ++t.pending;
}

void Run_Sort(void* context, WorkArea& work) {
    SortTask& t = *static_cast<SortTask*>(context);
    std::unique_lock<std::mutex> held(t.lock);
    for (;;) {
        t.changed.wait(held, [&t] { return t.pending > 0 || t.busy == 0; });
        if (t.pending == 0) return;   // and nobody busy: sorted
        --t.pending;
        const int32_t b = t.begin[t.pending], e = t.end[t.pending];
        ++t.busy;
        held.unlock();
        bool pend = false;
        CandidateSplit s{};
        if (Worth_Splitting(t, b, e)) {
            s = Split_Candidate_Range(t.keys, t.order, b, e);
            const int32_t left = s.left_end - s.left_begin, right = s.right_end - s.right_begin;
            pend = std::min(left, right) >= (left + right) / SKEW_DIVISOR;
            if (!pend) Sort_Parts(t, work, s);
        } else {
            Sort_Candidate_Range(work, t.keys, t.order, b, e);
        }
        held.lock();
        if (pend && t.pending + 2 <= MAX_PENDING_RANGES) {
            Pend(t, s.left_begin, s.left_end);
            Pend(t, s.right_begin, s.right_end);
            t.changed.notify_one();   // this participant takes a part itself
        } else if (pend) {
            held.unlock();
            Sort_Parts(t, work, s);
            held.lock();
        }
        if (--t.busy == 0 && t.pending == 0) t.changed.notify_all();   // sorted: everyone leaves
    }
}

}  // namespace

void Sort_Candidates_Parallel(int32_t* keys, int32_t* order, int32_t n, int32_t needed, int32_t participants,
                              WorkerPool& pool, WorkArea& work) {
    SortTask t;
    t.keys = keys;
    t.order = order;
    t.needed = needed;
    // One participant splits only across the end of the needed candidates.
    t.split_from = participants == 1 ? INT32_MAX : std::max(MIN_SPLIT_LENGTH, n / (participants * 4));
    Pend(t, 0, n);
    PoolTask task{Run_Sort, &t, 0, 0};
    Run_Task(pool, task, participants - 1, work);
}

namespace {

struct PrepareTask {
    const TemplateRecord* records;
    int32_t count;
    PackedGallerySide* sides;
    PreScoreBlock* blocks;
    std::atomic<int32_t> next{0};
};

void Run_Prepare(void* context, WorkArea& work) {
    PrepareTask& t = *static_cast<PrepareTask*>(context);
    for (;;) {
        const int32_t begin = t.next.fetch_add(PREPARE_CHUNK, std::memory_order_relaxed);
        if (begin >= t.count) return;
        const int32_t end = std::min(t.count, begin + PREPARE_CHUNK);
        for (int32_t k = begin; k < end; ++k) {
            Prepare_Gallery_Record(work, t.records[k], t.sides[k]);
            if (t.blocks) Prepare_PreScore_Block(t.records[k], t.blocks[k]);
        }
    }
}

}  // namespace

int32_t Search_Parallel(const TemplateRecord* probe, const SearchGallery& gallery, uint32_t level,
                        int32_t* out_indices, int32_t* out_count, int32_t threads, WorkerPool& pool,
                        const BlockAllocator& allocator) {
    const int32_t n = gallery.count;
    const bool readable = gallery.records || (gallery.prepared && gallery.blocks);
    if (!probe || !readable || !out_indices || !out_count) return STATUS_BAD_ARGUMENT;
    if (n < 1 || n > MAX_GALLERY || level >= SECURITY_LEVELS || threads < 0) return STATUS_BAD_ARGUMENT;

    // The blocks of the single-threaded search, in its order.
    CallBlocks blocks;
    if (!Acquire_Call_Blocks(allocator, n, blocks)) return STATUS_NO_MEMORY;
    int32_t* const pre_score = blocks.pre_score;
    int32_t* const order = blocks.order;

    WorkArea& work = *static_cast<WorkArea*>(blocks.work_area);
    const int32_t participants = Participants(threads);
    const int32_t threshold = Threshold_Table[level];
    int32_t count = 0;
    int32_t status = STATUS_OK;
    if (n < INDEXED_SCAN_FROM) {
        // The pre-score array, unused by this scan, holds the marks.
        status = Score_Items(*probe, gallery, nullptr, n, threshold, pre_score, participants, pool, work,
                             out_indices, count);
    } else if (Prepare_PreScore_Probe(work, *probe) != 0) {
        status = STATUS_PROBE_UNDECODABLE;
    } else {
        PreScoreTask pre;
        pre.probe = probe;
        pre.records = gallery.records;
        pre.blocks = gallery.prepared ? gallery.blocks : nullptr;
        pre.count = n;
        pre.keys = pre_score;
        pre.order = order;
        pre.ready = &work;
        PoolTask task{Run_PreScores, &pre, 0, 0};
        Run_Task(pool, task, participants - 1, work);
        // One participant: the partitions that reach the 10,000th candidate
        // form one chain, and helpers cost more than the ranges beside it
        // save (measured: 0.8 ms alone, 0.9 to 1.2 ms with 2 to 15).
        Sort_Candidates_Parallel(pre_score, order, n, CANDIDATE_LIMIT, SORT_PARTICIPANTS, pool, work);
        // The keys are spent: their first entries hold the marks.
        std::memset(pre_score, 0, std::size_t(CANDIDATE_LIMIT) * sizeof(int32_t));
        status = Score_Items(*probe, gallery, order, CANDIDATE_LIMIT, threshold, pre_score, participants, pool,
                             work, out_indices, count);
    }
    *out_count = count;

    Release_Call_Blocks(allocator, blocks);
    return status;
}

bool Prepare_Gallery_Sides(const TemplateRecord* records, int32_t count, PackedGallerySide* sides,
                           PreScoreBlock* blocks, int32_t threads, WorkerPool& pool) {
    WorkArea* const work = static_cast<WorkArea*>(std::malloc(WORK_AREA_BYTES));
    if (!work) return false;
    PrepareTask t;
    t.records = records;
    t.count = count;
    t.sides = sides;
    t.blocks = blocks;
    PoolTask task{Run_Prepare, &t, 0, 0};
    Run_Task(pool, task, Participants(threads) - 1, *work);
    std::free(work);
    return true;
}

}  // namespace velquist
