// The duplicate search: argument checks, the three blocks, the linear and the
// indexed scan, thresholds and the result list; the frame that every form of
// the search shares.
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

// The platform's allocator, malloc and free: the blocks of Velquist and of
// the search over threads.
void* Platform_Acquire(std::size_t bytes, void* context);
void Platform_Release(void* block, void* context);
inline constexpr BlockAllocator PLATFORM_ALLOCATOR{Platform_Acquire, Platform_Release, nullptr};

// What a scan of one search is handed: the probe, the call's blocks and the
// result list. A scan writes at most 200 positions to out_indices in the
// order it reports them, sets count, and returns 0, or -4 at the 200th.
struct ScanCall {
    const TemplateRecord& probe;
    int32_t gallery_count;
    int32_t threshold;                 // a capped score above it is a match
    WorkArea& work;                    // the call's work area
    int32_t* pre_score;                // the call's arrays of gallery_count entries, zeroed
    int32_t* order;
    const BlockAllocator& allocator;   // for a block a scan may ask for besides
    int32_t* out_indices;
    int32_t& count;
};

// The two scans of a search, in one form or another (on the caller's thread,
// or over a pool), over a gallery that context stands for.
struct SearchScans {
    int32_t (*linear)(const ScanCall& call, const void* context);
    // Called with the probe's pre-score side prepared in call.work.
    int32_t (*indexed)(const ScanCall& call, const void* context);
    const void* context;
};

// The frame of every search, whatever its scans: the argument checks
// (gallery_given: the gallery's records are there, in the form the scans
// read), the three blocks, the scan (linear below INDEXED_SCAN_FROM records;
// from there on the probe's pre-score side is prepared, a malformed probe
// being -5, and the indexed scan runs), the count, and the blocks released.
int32_t Run_Search(const TemplateRecord* probe, bool gallery_given, int32_t gallery_count, uint32_t level,
                   int32_t* out_indices, int32_t* out_count, const BlockAllocator& allocator,
                   const SearchScans& scans);

// Velquist with the allocator as a parameter. gallery points at gallery_count
// records back to back; out_indices has room for 200 entries.
int32_t Search_Gallery(const TemplateRecord* probe, const TemplateRecord* gallery, int32_t gallery_count,
                       uint32_t level, int32_t* out_indices, int32_t* out_count,
                       const BlockAllocator& allocator);

}  // namespace velquist
