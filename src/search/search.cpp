#include "search/search.h"

#include <cstring>

#include "search/scan.h"

namespace velquist {
namespace {

// Collects the matches of a scan and stops it at the result limit.
struct ResultList {
    int32_t* indices;
    int32_t threshold;
    int32_t count;
    int32_t status;
};

// Returns false once the result list is full.
bool Report(ResultList& results, int32_t position, int32_t score) {
    if (score <= results.threshold) return true;   // a score equal to the threshold is no match
    results.indices[results.count++] = position;
    if (results.count < RESULT_LIMIT) return true;
    results.status = STATUS_RESULT_LIMIT;
    return false;
}

void Linear_Scan(WorkArea& work, const TemplateRecord& probe, const TemplateRecord* gallery,
                 int32_t n, ResultList& results) {
    Prepare_Match_Probe(work, probe);
    for (int32_t k = 0; k < n; ++k) {
        if (!Report(results, k, Capped_Score(Match_Record(work, gallery[k])))) return;
    }
}

void Indexed_Scan(WorkArea& work, const TemplateRecord& probe, const TemplateRecord* gallery,
                  int32_t n, int32_t* pre_score, int32_t* order, ResultList& results) {
    if (Prepare_PreScore_Probe(work, probe) != 0) {
        results.status = STATUS_PROBE_UNDECODABLE;
        return;
    }
    PreScore_Records(work, gallery, 0, n, pre_score);
    Order_Candidates(work, pre_score, order, n);
    // From here on the work area belongs to the matcher.
    Prepare_Match_Probe(work, probe);
    for (int32_t i = 0; i < CANDIDATE_LIMIT; ++i) {
        const int32_t k = order[i];
        if (i + 1 < CANDIDATE_LIMIT) Prefetch_Record(gallery[order[i + 1]]);   // read while this one is compared
        if (!Report(results, k, Capped_Score(Match_Record(work, gallery[k])))) return;
    }
}

}  // namespace

bool Acquire_Call_Blocks(const BlockAllocator& allocator, int32_t gallery_count, CallBlocks& blocks) {
    const std::size_t array_bytes = std::size_t(gallery_count) * sizeof(int32_t);
    blocks = CallBlocks{nullptr, nullptr, nullptr};
    blocks.work_area = allocator.acquire(WORK_AREA_BYTES, allocator.context);
    if (!blocks.work_area) return false;
    blocks.pre_score = static_cast<int32_t*>(allocator.acquire(array_bytes, allocator.context));
    if (!blocks.pre_score) {
        allocator.release(blocks.work_area, allocator.context);
        return false;
    }
    blocks.order = static_cast<int32_t*>(allocator.acquire(array_bytes, allocator.context));
    if (!blocks.order) {
        allocator.release(blocks.pre_score, allocator.context);
        allocator.release(blocks.work_area, allocator.context);
        return false;
    }
    std::memset(blocks.pre_score, 0, array_bytes);
    std::memset(blocks.order, 0, array_bytes);
    return true;
}

void Release_Call_Blocks(const BlockAllocator& allocator, const CallBlocks& blocks) {
    allocator.release(blocks.order, allocator.context);
    allocator.release(blocks.pre_score, allocator.context);
    allocator.release(blocks.work_area, allocator.context);
}

int32_t Search_Gallery(const TemplateRecord* probe, const TemplateRecord* gallery, int32_t gallery_count,
                       uint32_t level, int32_t* out_indices, int32_t* out_count,
                       const BlockAllocator& allocator) {
    if (!probe || !gallery || !out_indices || !out_count) return STATUS_BAD_ARGUMENT;
    if (gallery_count < 1 || gallery_count > MAX_GALLERY || level >= SECURITY_LEVELS)
        return STATUS_BAD_ARGUMENT;

    CallBlocks blocks;
    if (!Acquire_Call_Blocks(allocator, gallery_count, blocks)) return STATUS_NO_MEMORY;
    int32_t* const pre_score = blocks.pre_score;
    int32_t* const order = blocks.order;

    WorkArea& work = *static_cast<WorkArea*>(blocks.work_area);
    ResultList results{out_indices, Threshold_Table[level], 0, STATUS_OK};
    if (gallery_count < INDEXED_SCAN_FROM) {
        Linear_Scan(work, *probe, gallery, gallery_count, results);
    } else {
        Indexed_Scan(work, *probe, gallery, gallery_count, pre_score, order, results);
    }
    *out_count = results.count;

    Release_Call_Blocks(allocator, blocks);
    return results.status;
}

}  // namespace velquist
