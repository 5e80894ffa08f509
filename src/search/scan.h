// How one probe is scored against gallery records, written once for every
// scan: the search, the raw scores and pre-scores of the enrolment library,
// the demo, the benchmarks and the fuzz target.
//
// Comparisons: Prepare_Match_Probe clears the matcher's state, decodes the
// probe and prepares its side once; Match_Record then decodes one gallery
// record and scores it against that side. Preparing and then matching the
// first record is exactly Match_Full of the two; every later record is
// exactly Match_Against_Prepared after its decode. A malformed record, or any
// record against an unusable probe, scores 0.
//
// Pre-screen: Prepare_PreScore_Probe builds the probe's descriptors and
// bucket tables; PreScore_Record gives one record's pre-score from its
// descriptor block alone.
//
// Prepared records: Prepare_Gallery_Record decodes a record and builds its
// gallery side once (in the matcher's tables, the probe side untouched) and
// packs it; Match_Prepared_Record unpacks it and scores it against the
// prepared probe, exactly as Match_Record scores the record itself.
//
// Both phases lay their tables in the one WorkArea (WORK_AREA_BYTES, no
// alignment beyond 4): preparing the matcher overwrites the pre-screen.
#pragma once

#include <cstdint>

#include "matcher/gallery_side.h"
#include "template/template_record.h"
#include "velquist.h"
#include "work_area.h"

namespace velquist {

constexpr int32_t SCORE_CEILING = VELQUIST_SCORE_CEILING;

// The score as the search compares it with the threshold.
constexpr int32_t Capped_Score(int32_t raw) { return raw > SCORE_CEILING ? SCORE_CEILING : raw; }

// Returns 1 when the probe decoded and has pairs, 0 when every score will be 0.
int Prepare_Match_Probe(WorkArea& work, const TemplateRecord& probe);

// Raw score, 0 or more and not capped, of a record against the prepared probe;
// each stage's result goes to sink when there is one.
int32_t Match_Record(WorkArea& work, const TemplateRecord& record, ComparisonSink* sink = nullptr);

// For a search, which asks only whether a record's score exceeds threshold
// (0 or more): the raw score when it does, otherwise the score or 0 (the
// comparison may stop once it shows the score cannot exceed the threshold).
// Capped_Score(x) > threshold is then exactly as for Match_Record and
// Match_Prepared_Record.
int32_t Decide_Record(WorkArea& work, const TemplateRecord& record, int32_t threshold);

// Packs the gallery side of a record into out; a malformed record, or one
// without a pair, gets the side that scores 0.
void Prepare_Gallery_Record(WorkArea& work, const TemplateRecord& record, PackedGallerySide& out);

// Raw score, 0 or more and not capped, of a prepared record against the
// prepared probe: Match_Record of the record it was prepared from. A sink
// sees the decoded minutiae and the neighbour pairs once they are unpacked,
// then the later stages as Match_Record reports them.
int32_t Match_Prepared_Record(WorkArea& work, const PackedGallerySide& prepared, ComparisonSink* sink = nullptr);
int32_t Decide_Prepared_Record(WorkArea& work, const PackedGallerySide& prepared, int32_t threshold);

// Returns 0 when built, 1 when the probe cannot be decoded.
int Prepare_PreScore_Probe(WorkArea& work, const TemplateRecord& probe);

// Number of probe descriptors built (0..30).
int32_t PreScore_Probe_Descriptors(const WorkArea& work);

// Pre-score 0..2736 of a record against the prepared probe descriptors.
int32_t PreScore_Record(WorkArea& work, const TemplateRecord& record);

// A record's descriptor block packed for the pre-score alone, and its
// pre-score: PreScore_Record of the record.
void Prepare_PreScore_Block(const TemplateRecord& record, PreScoreBlock& out);
int32_t PreScore_Packed_Record(WorkArea& work, const PreScoreBlock& block);

// out[k] = PreScore_Record of records[k] (or PreScore_Packed_Record of
// blocks[k]) for k in begin..end - 1: the scans of the indexed search, which
// fetch the records some way ahead of the one they score.
void PreScore_Records(WorkArea& work, const TemplateRecord* records, int32_t begin, int32_t end, int32_t* out);
void PreScore_Packed_Records(WorkArea& work, const PreScoreBlock* blocks, int32_t begin, int32_t end, int32_t* out);

// Asks the processor to fetch what a comparison will read of a record or of
// a prepared record, so that the memory is read while the comparison before
// it runs. Changes nothing.
void Prefetch_Record(const TemplateRecord& record);
void Prefetch_Prepared_Record(const PackedGallerySide& prepared);

// Candidate order of the indexed scan: the pre-scores become their negations
// (the sort keys) and order[k] starts as k; the keys are sorted ascending
// with the positions as companions, so order runs from the highest pre-score
// down and equal pre-scores stay as the sort leaves them. n is at most
// 100,000, where the sort's range stack always suffices.
void Order_Candidates(WorkArea& work, int32_t* pre_score, int32_t* order, int32_t n);

// The candidate order in parts, for a caller that spreads it over threads:
// Begin_Candidate_Order on ranges covering 0..n-1 (the negations and the
// positions of Order_Candidates), then the sort of [0, n): either
// Sort_Candidate_Range of the whole, or Split_Candidate_Range of it and then
// the sort of each of its two parts, split again or not, in any order or at
// once. Every way leaves the order of Order_Candidates.
void Begin_Candidate_Order(int32_t* pre_score, int32_t* order, int32_t begin, int32_t end);

// What remains to sort of a range after one step: two independent parts,
// either of them possibly empty; every element outside them is in place.
struct CandidateSplit {
    int32_t left_begin, left_end;
    int32_t right_begin, right_end;
};

// One step of the sort of [begin, end): the pivots that are the smallest or
// the largest key settled at once, then one partition.
CandidateSplit Split_Candidate_Range(int32_t* keys, int32_t* order, int32_t begin, int32_t end);

// Sorts [begin, end) with the work area's range stack.
void Sort_Candidate_Range(WorkArea& work, int32_t* keys, int32_t* order, int32_t begin, int32_t end);

}  // namespace velquist
