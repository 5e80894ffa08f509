// The duplicate search: argument checks, the three blocks, the linear and the
// indexed scan, thresholds and the result list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "search/scan.h"
#include "template/template_record.h"
#include "velquist.h"

namespace velquist {

// The limits, thresholds and statuses are those the public header names.
constexpr int32_t MAX_GALLERY = VELQUIST_MAX_GALLERY;
constexpr int32_t INDEXED_SCAN_FROM = VELQUIST_PRESCREEN_FROM;
constexpr int32_t CANDIDATE_LIMIT = VELQUIST_PRESCREEN_KEPT;
constexpr int32_t RESULT_LIMIT = VELQUIST_MAX_RESULTS;
constexpr uint32_t SECURITY_LEVELS = VELQUIST_LEVELS;
inline constexpr int32_t Threshold_Table[SECURITY_LEVELS] = VELQUIST_THRESHOLDS;

enum SearchStatus : int32_t {
    STATUS_OK = VELQUIST_OK,
    STATUS_BAD_ARGUMENT = VELQUIST_BAD_ARGUMENT,
    STATUS_NO_MEMORY = VELQUIST_NO_MEMORY,
    STATUS_RESULT_LIMIT = VELQUIST_RESULT_LIMIT,
    STATUS_PROBE_UNDECODABLE = VELQUIST_PROBE_UNDECODABLE,
};

// How the search acquires and releases its three blocks. Velquist passes the
// platform's allocator; tests pass one that fails on a chosen block.
struct BlockAllocator {
    void* (*acquire)(std::size_t bytes, void* context);   // null on failure
    void (*release)(void* block, void* context);
    void* context;
};

// The three blocks of a call, acquired in this order: the work area, then the
// pre-score and order arrays of one entry per gallery record (zeroed).
struct CallBlocks {
    void* work_area;
    int32_t* pre_score;
    int32_t* order;
};

// Acquires the three blocks; when one cannot be had, releases those already
// acquired and returns false.
bool Acquire_Call_Blocks(const BlockAllocator& allocator, int32_t gallery_count, CallBlocks& blocks);

// Releases the three blocks, last acquired first.
void Release_Call_Blocks(const BlockAllocator& allocator, const CallBlocks& blocks);

// Velquist with the allocator as a parameter. gallery points at gallery_count
// records back to back; out_indices has room for 200 entries.
int32_t Search_Gallery(const TemplateRecord* probe, const TemplateRecord* gallery, int32_t gallery_count,
                       uint32_t level, int32_t* out_indices, int32_t* out_count,
                       const BlockAllocator& allocator);

}  // namespace velquist
