// The duplicate search spread over threads, with the results of the
// single-threaded search for every input: status, count and positions in
// order, the stop at the 200th result and every error status.
//
// Linear scan: the positions in chunks, claimed in ascending order; a
// participant prepares the probe in its own work area before its first chunk
// and marks each position it scores above the threshold. The results are the
// marks read in position order up to the 200th; a chunk after the point where
// the chunks before it hold 200 marks is never needed, and is not scored.
// Indexed scan: the pre-scores in chunks, counted by value; then the
// candidate sort as far as the 10,000 candidates go (a range past them is
// never sorted: the sort of a range keeps its elements inside it), by one
// participant, while the others compare the candidates the counts already
// name (those above the 10,000th pre-score); the rest of the 10,000 once the
// sort has placed them. The results are the marked candidates in sorted
// order. The sort can spread its independent ranges over the pool too, but
// for the first 10,000 alone that is slower: the partitions down to the
// 10,000th form one chain. Without the block of that form (one allocation
// more) the scan sorts first and then compares in candidate order, as the
// linear scan, with the same results.
#pragma once

#include <cstdint>

#include "parallel/worker_pool.h"
#include "matcher/gallery_side.h"
#include "search/search.h"

namespace velquist {

// The records a search reads: plain ones, or a prepared gallery in their
// stead: per record its gallery side, which the comparisons use, and its
// packed descriptor block, which the pre-scores use.
struct SearchGallery {
    const TemplateRecord* records;       // null for a prepared gallery
    const PackedGallerySide* prepared;   // null: every comparison decodes its record
    const PreScoreBlock* blocks;         // with prepared; null: the pre-scores read the records
    int32_t count;
};

// Search_Gallery over the pool's threads; threads as for Participants, a
// negative value is a bad argument. The caller's thread takes part, with the
// three blocks of Search_Gallery acquired through the allocator in the same
// order (so -2 comes where it would there); an indexed scan then asks it for
// one more, and does without it when refused.
int32_t Search_Parallel(const TemplateRecord* probe, const SearchGallery& gallery, uint32_t level,
                        int32_t* out_indices, int32_t* out_count, int32_t threads, WorkerPool& pool,
                        const BlockAllocator& allocator);

// The sort of the candidate order (keys and positions as Begin_Candidate_Order
// leaves them) over the pool, as far as the first `needed` candidates go:
// keys and order at 0..needed-1 are exactly those of Sort_Candidate_Range of
// [0, n); the rest holds the other candidates in an arrangement of its own.
void Sort_Candidates_Parallel(int32_t* keys, int32_t* order, int32_t n, int32_t needed, int32_t participants,
                              WorkerPool& pool, WorkArea& work);

// The prepared gallery of count records (their gallery sides and packed
// descriptor blocks; blocks may be null when the records themselves stay at
// hand for the pre-scores), over the pool's threads. Returns false when the
// caller's work area cannot be acquired.
bool Prepare_Gallery_Sides(const TemplateRecord* records, int32_t count, PackedGallerySide* sides,
                           PreScoreBlock* blocks, int32_t threads, WorkerPool& pool);

}  // namespace velquist
