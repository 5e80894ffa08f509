/*
 * Runs a duplicate search on the calling thread. Run_Search checks the arguments, acquires the
 * call's blocks, chooses a scan by gallery size and publishes the count; the scans take their
 * inputs from a ScanCall and collect matches through a ResultList. A small gallery is compared
 * record by record in position order, while a larger one is first ranked by pre-score so that only
 * the leading candidates reach the matcher. Both phases use the same work area, so pre-scoring and
 * ordering must finish before the matcher is prepared.
 */
#include "search/search.h"

#include <cstdlib>
#include <cstring>

#include "search/scan.h"

namespace velquist {
namespace {

// Collects the matches of a scan and stops it at the result limit.
struct ResultList {
    int32_t* indices;
    int32_t threshold;
    // Also the next free slot in indices.
    int32_t count;
    int32_t status;
};

// Returns false once the result list is full.
bool Report(ResultList& results, int32_t position, int32_t score) {
    if (score <= results.threshold) return true;   // a score equal to the threshold is no match
    results.indices[results.count++] = position;
    // The match is stored before the limit is tested, so the one that fills the list is kept, and
    // the limit status is set even if no further record would match.
    if (results.count < RESULT_LIMIT) return true;
    results.status = STATUS_RESULT_LIMIT;
    return false;
}

int32_t Linear_Scan(const ScanCall& call, const void* context) {
    const TemplateRecord* const gallery = static_cast<const TemplateRecord*>(context);
    ResultList results{call.out_indices, call.threshold, 0, STATUS_OK};
    // The result is not needed: against an unusable probe each record scores 0, which exceeds no
    // threshold of 0 or more, so the scan ends with no matches and STATUS_OK.
    Prepare_Match_Probe(call.work, call.probe);
    for (int32_t k = 0; k < call.gallery_count; ++k) {
        if (!Report(results, k, Capped_Score(Decide_Record(call.work, gallery[k], call.threshold)))) break;
    }
    call.count = results.count;
    return results.status;
}

int32_t Indexed_Scan(const ScanCall& call, const void* context) {
    const TemplateRecord* const gallery = static_cast<const TemplateRecord*>(context);
    ResultList results{call.out_indices, call.threshold, 0, STATUS_OK};
    WorkArea& work = call.work;
    const int32_t n = call.gallery_count;
    PreScore_Records(work, gallery, 0, n, call.pre_score);
    // Pre-scores 5, 9, 7 become the keys -9, -7, -5 with order 1, 2, 0. From here on pre_score no
    // longer lines up with gallery positions.
    Order_Candidates(work, call.pre_score, call.order, n);
    // From here on the work area belongs to the matcher.
    Prepare_Match_Probe(work, call.probe);
    // The loop does not test n, so INDEXED_SCAN_FROM must not be less than CANDIDATE_LIMIT.
    // Matches come out in candidate order, not by gallery position.
    for (int32_t i = 0; i < CANDIDATE_LIMIT; ++i) {
        const int32_t k = call.order[i];
        if (i + 1 < CANDIDATE_LIMIT) Prefetch_Record(gallery[call.order[i + 1]]);   // read while this one is compared
        if (!Report(results, k, Capped_Score(Decide_Record(work, gallery[k], call.threshold)))) break;
    }
    call.count = results.count;
    return results.status;
}

}  // namespace

// After a failure blocks can still hold pointers that were already released, so the caller must
// not pass it to Release_Call_Blocks.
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

void* Platform_Acquire(std::size_t bytes, void*) { return std::malloc(bytes); }
void Platform_Release(void* block, void*) { std::free(block); }

int32_t Run_Search(const TemplateRecord* probe, bool gallery_given, int32_t gallery_count, uint32_t level,
                   int32_t* out_indices, int32_t* out_count, const BlockAllocator& allocator,
                   const SearchScans& scans) {
    if (!probe || !gallery_given || !out_indices || !out_count) return STATUS_BAD_ARGUMENT;
    // The level check also guards the index into Threshold_Table. These early returns, like
    // STATUS_NO_MEMORY, leave *out_count untouched.
    if (gallery_count < 1 || gallery_count > MAX_GALLERY || level >= SECURITY_LEVELS)
        return STATUS_BAD_ARGUMENT;

    CallBlocks blocks;
    if (!Acquire_Call_Blocks(allocator, gallery_count, blocks)) return STATUS_NO_MEMORY;
    // ScanCall holds a reference to this local, so a scan can set it through a const call; it
    // stays 0 when the probe cannot be decoded.
    int32_t count = 0;
    WorkArea& work = *static_cast<WorkArea*>(blocks.work_area);
    const ScanCall call{*probe, gallery_count, Threshold_Table[level], work, blocks.pre_score, blocks.order,
                        allocator, out_indices, count};
    int32_t status = STATUS_OK;
    if (gallery_count < INDEXED_SCAN_FROM) {
        status = scans.linear(call, scans.context);
    } else if (Prepare_PreScore_Probe(work, *probe) != 0) {
        status = STATUS_PROBE_UNDECODABLE;
    } else {
        status = scans.indexed(call, scans.context);
    }
    *out_count = count;

    // No path returns between the acquisition and this point, so each status set above passes
    // through the release.
    Release_Call_Blocks(allocator, blocks);
    return status;
}

int32_t Search_Gallery(const TemplateRecord* probe, const TemplateRecord* gallery, int32_t gallery_count,
                       uint32_t level, int32_t* out_indices, int32_t* out_count,
                       const BlockAllocator& allocator) {
    // The gallery travels as an untyped context, and both scans cast it back to TemplateRecord;
    // the three must stay matched.
    const SearchScans scans{Linear_Scan, Indexed_Scan, gallery};
    return Run_Search(probe, gallery != nullptr, gallery_count, level, out_indices, out_count, allocator, scans);
}

}  // namespace velquist
