#include "parallel/parallel_search.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "prescreen/pre_score.h"
#include "search/scan.h"

namespace velquist {
namespace {

// The comparisons are claimed in chunks, each a share of what is left when
// it begins: large at first, smaller as the end nears (down to
// MIN_SCORE_CHUNK), so that the participants finish together rather than a
// chunk apart, and few enough that claiming costs nothing beside a
// comparison.
constexpr int32_t SHARES_PER_PARTICIPANT = 4;
constexpr int32_t MIN_SCORE_CHUNK = 4;
constexpr int32_t MAX_SCORE_CHUNKS = 2048;
constexpr int32_t PRESCORE_CHUNK = 256;
constexpr int32_t PREPARE_CHUNK = 64;

int32_t Share(int32_t left, int32_t participants, int32_t smallest) {
    return std::max(smallest, left / (participants * SHARES_PER_PARTICIPANT));
}

// The chunks of items 0..items-1 in advance, so that chunk c holds the same
// items however the threads claim them: chunk c is bounds[c]..bounds[c + 1]
// - 1. Returns their number, at most MAX_SCORE_CHUNKS (the smallest chunk
// grows until they fit).
int32_t Plan_Chunks(int32_t items, int32_t participants, int32_t* bounds) {
    for (int32_t smallest = MIN_SCORE_CHUNK;; smallest *= 2) {
        int32_t c = 0, at = 0;
        bounds[0] = 0;
        while (at < items && c < MAX_SCORE_CHUNKS) {
            at = std::min(items, at + Share(items - at, participants, smallest));
            bounds[++c] = at;
        }
        if (at >= items) return c;
    }
}

// Comparisons of items 0..items-1 (item i: gallery position positions[i],
// or i), each marked when its capped score is above the threshold.
struct ScoreTask {
    const TemplateRecord* probe;
    const SearchGallery* gallery;
    const int32_t* positions;   // null: item i is position i
    int32_t items;
    int32_t chunk_count;        // at most MAX_SCORE_CHUNKS
    int32_t bounds[MAX_SCORE_CHUNKS + 1];   // chunk c: items bounds[c]..bounds[c + 1] - 1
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
        const int32_t begin = t.bounds[c], end = t.bounds[c + 1];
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
            const int32_t raw = prepared ? Decide_Prepared_Record(work, prepared[k], t.threshold)
                                         : Decide_Record(work, records[k], t.threshold);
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
    t.chunk_count = Plan_Chunks(items, participants, t.bounds);
    t.threshold = threshold;
    t.marks = marks;
    t.cut.store(t.chunk_count);
    PoolTask task{Run_Scoring, &t, 0, 0};
    Run_Task(pool, task, participants - 1, work);

    // Every chunk before the cut was scored to its end or to its 200th mark.
    const int32_t end = t.bounds[t.cut.load()];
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
    const PreScoreBlock* blocks;         // used instead of the records when not null
    const PackedGallerySide* prepared;   // null, or the sides the comparisons read instead of the records
    int32_t count;
    int32_t* keys;
    int32_t* order;
    const WorkArea* ready;      // the caller's work area, whose probe is prepared already
    std::atomic<int32_t> next{0};
};

// Pre-scores the next chunks of the task, each written as its sort keys and
// positions, until none is left; with `counts`, adds one to the entry of
// each pre-score made. Returns how many records it pre-scored.
int32_t Pre_Score_Chunks(PreScoreTask& t, WorkArea& work, int32_t* counts) {
    bool probe_ready = &work == t.ready;
    int32_t done = 0;
    for (;;) {
        const int32_t begin = t.next.fetch_add(PRESCORE_CHUNK, std::memory_order_relaxed);
        if (begin >= t.count) return done;
        if (!probe_ready) {
            Prepare_PreScore_Probe(work, *t.probe);   // succeeds: the caller's did
            probe_ready = true;
        }
        const int32_t end = std::min(t.count, begin + PRESCORE_CHUNK);
        if (t.blocks) PreScore_Packed_Records(work, t.blocks, begin, end, t.keys);
        else PreScore_Records(work, t.records, begin, end, t.keys);
        if (counts)
            for (int32_t k = begin; k < end; ++k) ++counts[t.keys[k]];   // 0..MAX_PRESCORE
        Begin_Candidate_Order(t.keys, t.order, begin, end);
        done += end - begin;
    }
}

void Run_PreScores(void* context, WorkArea& work) {
    Pre_Score_Chunks(*static_cast<PreScoreTask*>(context), work, nullptr);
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

// The sort of the candidate order as far as the first `needed` go, on the
// caller's thread alone: Sort_Candidates_Parallel with one participant.
void Sort_Needed_Candidates(int32_t* keys, int32_t* order, int32_t n, int32_t needed, WorkArea& work) {
    SortTask t;
    t.keys = keys;
    t.order = order;
    t.needed = needed;
    t.split_from = INT32_MAX;
    Pend(t, 0, n);
    Run_Sort(&t, work);
}

// The indexed scan with the candidate sort hidden behind the comparisons.
//
// The candidates are the records of the 10,000 lowest keys (negated
// pre-scores) in sorted order. Which records they are follows from the keys
// counted by value: with B the 10,000th lowest key, every record whose key is
// below B is a candidate (`below` of them), and the candidates below..9,999
// of the sorted order are records of key B, which ones only the sort tells.
// So the participants pre-score and count, list the records below B, and
// then one of them sorts while the others compare the listed records; the
// candidates below..9,999 are compared once the sort is done. A comparison
// above the threshold marks its record's gallery position; the results are
// the marked candidates read in sorted order, to the 200th. Every candidate
// is compared, where a scan in sorted order stops at the 200th match: the
// same results, at most the work of a scan that finds fewer than 200.
constexpr int32_t LIST_CHUNK = 2048;   // keys a participant scans at a time to list the candidates below B
constexpr int32_t KEY_VALUES = MAX_PRESCORE + 1;

// The shared part of the task, in one block of its own: counts of the
// pre-scores and the listed candidates, then the marks by gallery position,
// (count + 31) / 32 words: position k is bit k % 32 of word k / 32.
struct IndexedShared {
    std::atomic<int32_t> counts[KEY_VALUES];   // records per pre-score
    int32_t listed[CANDIDATE_LIMIT];           // positions of the candidates below B, in no order
};

int32_t Mark_Words(int32_t count) { return (count + 31) / 32; }

std::size_t Indexed_Shared_Bytes(int32_t count) {
    return sizeof(IndexedShared) + std::size_t(Mark_Words(count)) * sizeof(std::atomic<uint32_t>);
}

struct IndexedTask {
    PreScoreTask pre;
    IndexedShared* shared;
    std::atomic<uint32_t>* marks;         // after the shared part, in its block
    int32_t threshold;
    int32_t participants;                 // asked for: the claims are shares of what is left among them
    std::atomic<int32_t> counted{0};      // records in shared->counts
    std::atomic<int32_t> next_list{0};    // first key of the next listing chunk
    std::atomic<int32_t> listing_done{0}; // listing chunks done
    std::atomic<int32_t> listed{0};       // entries of shared->listed written or reserved
    std::atomic<bool> sort_taken{false};
    std::atomic<int32_t> next_item{0};    // candidates 0..below-1: listed; below..9,999: sorted order
    std::mutex lock;
    std::condition_variable sorted_signal;
    bool sorted = false;                  // under lock
};

// Waits until `done` reaches `target`: the other participants are finishing
// chunks they have already claimed, tens of microseconds of work. Spins
// first; then yields, in case a participant lost its core to other work.
constexpr int32_t AWAIT_SPINS = 4096;

void Await(const std::atomic<int32_t>& done, int32_t target) {
    for (int32_t spins = 0; done.load(std::memory_order_acquire) < target; ++spins) {
        if (spins < AWAIT_SPINS) Pause_Briefly();
        else std::this_thread::yield();
    }
}

// Claims the next items of 0..items-1 through `next`, a share of what is
// left as the chunks of the linear scan are; false when none is left.
bool Claim_Share(std::atomic<int32_t>& next, int32_t items, int32_t participants, int32_t* begin, int32_t* end) {
    int32_t at = next.load(std::memory_order_relaxed);
    for (;;) {
        if (at >= items) return false;
        const int32_t size = Share(items - at, participants, MIN_SCORE_CHUNK);
        if (next.compare_exchange_weak(at, at + size, std::memory_order_relaxed)) {
            *begin = at;
            *end = std::min(items, at + size);
            return true;
        }
    }
}

// The 10,000th lowest key, as a pre-score, and how many records pre-score
// above it.
void Find_Boundary(const IndexedShared& shared, int32_t* boundary, int32_t* below) {
    int32_t above = 0;
    for (int32_t v = MAX_PRESCORE; v > 0; --v) {
        const int32_t here = shared.counts[v].load(std::memory_order_relaxed);
        if (above + here >= CANDIDATE_LIMIT) {
            *boundary = v;
            *below = above;
            return;
        }
        above += here;
    }
    *boundary = 0;
    *below = above;
}

void Run_Indexed(void* context, WorkArea& work) {
    IndexedTask& t = *static_cast<IndexedTask*>(context);
    IndexedShared& shared = *t.shared;
    const int32_t n = t.pre.count;

    // Pre-scores, counted here and then added to the shared counts.
    int32_t counts[KEY_VALUES] = {};
    const int32_t scored = Pre_Score_Chunks(t.pre, work, counts);
    if (scored > 0) {
        for (int32_t v = 0; v < KEY_VALUES; ++v)
            if (counts[v]) shared.counts[v].fetch_add(counts[v], std::memory_order_relaxed);
        t.counted.fetch_add(scored, std::memory_order_release);
    }
    Await(t.counted, n);

    // The candidates below the boundary, listed.
    int32_t boundary = 0, below = 0;
    Find_Boundary(shared, &boundary, &below);
    const int32_t listing_chunks = (n + LIST_CHUNK - 1) / LIST_CHUNK;
    const int32_t key = -boundary;
    for (;;) {
        const int32_t begin = t.next_list.fetch_add(LIST_CHUNK, std::memory_order_relaxed);
        if (begin >= n) break;
        const int32_t end = std::min(n, begin + LIST_CHUNK);
        int32_t found[LIST_CHUNK];
        int32_t here = 0;
        for (int32_t k = begin; k < end; ++k) {
            found[here] = k;   // kept only when below the boundary: no branch
            here += t.pre.keys[k] < key;
        }
        const int32_t at = t.listed.fetch_add(here, std::memory_order_relaxed);
        assert(at + here <= below);   // the counts were made of these keys
        std::memcpy(shared.listed + at, found, std::size_t(here) * sizeof(int32_t));
        t.listing_done.fetch_add(1, std::memory_order_release);
    }
    Await(t.listing_done, listing_chunks);

    // The first to get here sorts; everyone compares.
    if (!t.sort_taken.exchange(true, std::memory_order_relaxed)) {
        Sort_Needed_Candidates(t.pre.keys, t.pre.order, n, CANDIDATE_LIMIT, work);
        std::lock_guard<std::mutex> held(t.lock);
        t.sorted = true;
        t.sorted_signal.notify_all();
    }
    bool probe_ready = false, sorted_seen = false;
    for (int32_t begin = 0, end = 0; Claim_Share(t.next_item, CANDIDATE_LIMIT, t.participants, &begin, &end);) {
        if (!probe_ready) {
            Prepare_Match_Probe(work, *t.pre.probe);   // from here on the work area is the matcher's
            probe_ready = true;
        }
        if (end > below && !sorted_seen) {
            std::unique_lock<std::mutex> held(t.lock);
            t.sorted_signal.wait(held, [&t] { return t.sorted; });
            sorted_seen = true;
        }
        const PackedGallerySide* const prepared = t.pre.prepared;
        const auto position = [&](int32_t i) { return i < below ? shared.listed[i] : t.pre.order[i]; };
        for (int32_t i = begin; i < end; ++i) {
            const int32_t k = position(i);
            // The next comparison's record is fetched while this one runs.
            if (i + 1 < end) {
                if (prepared) Prefetch_Prepared_Record(prepared[position(i + 1)]);
                else Prefetch_Record(t.pre.records[position(i + 1)]);
            }
            const int32_t raw =
                prepared ? Decide_Prepared_Record(work, prepared[k], t.threshold)
                         : Decide_Record(work, t.pre.records[k], t.threshold);
            if (Capped_Score(raw) > t.threshold)
                t.marks[k / 32].fetch_or(uint32_t(1) << (k % 32), std::memory_order_relaxed);
        }
    }
}

// The indexed scan as above, with `shared` (Indexed_Shared_Bytes of n) as
// its block; the caller's work area holds the prepared pre-score probe.
int32_t Indexed_Overlapped(const TemplateRecord& probe, const SearchGallery& gallery, int32_t threshold,
                           int32_t* keys, int32_t* order, void* block, int32_t participants, WorkerPool& pool,
                           WorkArea& work, int32_t* out_indices, int32_t& count) {
    const int32_t n = gallery.count;
    static_assert(sizeof(IndexedShared) % alignof(std::atomic<uint32_t>) == 0, "the marks follow aligned");
    IndexedShared* const shared = new (block) IndexedShared;
    for (std::atomic<int32_t>& c : shared->counts) c.store(0, std::memory_order_relaxed);
    std::atomic<uint32_t>* const marks = reinterpret_cast<std::atomic<uint32_t>*>(shared + 1);
    for (int32_t w = 0; w < Mark_Words(n); ++w) new (&marks[w]) std::atomic<uint32_t>(0);
    IndexedTask t;
    t.pre.probe = &probe;
    t.pre.records = gallery.records;
    t.pre.blocks = gallery.prepared ? gallery.blocks : nullptr;
    t.pre.prepared = gallery.prepared;
    t.pre.count = n;
    t.pre.keys = keys;
    t.pre.order = order;
    t.pre.ready = &work;
    t.shared = shared;
    t.marks = marks;
    t.threshold = threshold;
    t.participants = participants;
    PoolTask task{Run_Indexed, &t, 0, 0};
    Run_Task(pool, task, participants - 1, work);

    // Every participant has left: the sort is done and every candidate compared.
    for (int32_t i = 0; i < CANDIDATE_LIMIT; ++i) {
        const int32_t k = order[i];
        if (!(marks[k / 32].load(std::memory_order_relaxed) >> (k % 32) & 1)) continue;
        out_indices[count++] = k;
        if (count == RESULT_LIMIT) return STATUS_RESULT_LIMIT;
    }
    return STATUS_OK;
}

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

// The gallery and the pool of one search, as its scans read them.
struct ParallelContext {
    const SearchGallery* gallery;
    int32_t participants;
    WorkerPool* pool;
};

int32_t Parallel_Linear(const ScanCall& call, const void* context) {
    const ParallelContext& c = *static_cast<const ParallelContext*>(context);
    // The pre-score array, unused by this scan, holds the marks.
    return Score_Items(call.probe, *c.gallery, nullptr, call.gallery_count, call.threshold, call.pre_score,
                       c.participants, *c.pool, call.work, call.out_indices, call.count);
}

int32_t Parallel_Indexed(const ScanCall& call, const void* context) {
    const ParallelContext& c = *static_cast<const ParallelContext*>(context);
    const SearchGallery& gallery = *c.gallery;
    const BlockAllocator& allocator = call.allocator;
    const int32_t n = call.gallery_count;
    int32_t* const pre_score = call.pre_score;
    int32_t* const order = call.order;
    WorkArea& work = call.work;
    if (void* const block = allocator.acquire(Indexed_Shared_Bytes(n), allocator.context)) {
        const int32_t status = Indexed_Overlapped(call.probe, gallery, call.threshold, pre_score, order, block,
                                                  c.participants, *c.pool, work, call.out_indices, call.count);
        allocator.release(block, allocator.context);
        return status;
    }
    // Without the block of the overlapped form: pre-scores, the sort, the
    // comparisons in candidate order, one after the other.
    PreScoreTask pre;
    pre.probe = &call.probe;
    pre.records = gallery.records;
    pre.blocks = gallery.prepared ? gallery.blocks : nullptr;
    pre.prepared = gallery.prepared;
    pre.count = n;
    pre.keys = pre_score;
    pre.order = order;
    pre.ready = &work;
    PoolTask task{Run_PreScores, &pre, 0, 0};
    Run_Task(*c.pool, task, c.participants - 1, work);
    // One participant: the partitions that reach the 10,000th candidate
    // form one chain, and helpers cost more than the ranges beside it
    // save (measured: 0.8 ms alone, 0.9 to 1.2 ms with 2 to 15).
    Sort_Candidates_Parallel(pre_score, order, n, CANDIDATE_LIMIT, SORT_PARTICIPANTS, *c.pool, work);
    // The keys are spent: their first entries hold the marks.
    std::memset(pre_score, 0, std::size_t(CANDIDATE_LIMIT) * sizeof(int32_t));
    return Score_Items(call.probe, gallery, order, CANDIDATE_LIMIT, call.threshold, pre_score, c.participants,
                       *c.pool, work, call.out_indices, call.count);
}

}  // namespace

int32_t Search_Parallel(const TemplateRecord* probe, const SearchGallery& gallery, uint32_t level,
                        int32_t* out_indices, int32_t* out_count, int32_t threads, WorkerPool& pool,
                        const BlockAllocator& allocator) {
    if (threads < 0) return STATUS_BAD_ARGUMENT;
    const bool readable = gallery.records || (gallery.prepared && gallery.blocks);
    const ParallelContext context{&gallery, Participants(threads), &pool};
    const SearchScans scans{Parallel_Linear, Parallel_Indexed, &context};
    return Run_Search(probe, readable, gallery.count, level, out_indices, out_count, allocator, scans);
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
