/*
 * Scores single records against a prepared probe, by the cheap pre-score or by the full match, and
 * orders candidates by pre-score. The matcher and the pre-screen each need their own probe
 * preparation in a WorkArea first; after that, each record overwrites the gallery side or the
 * pre-score tables, so a WorkArea serves one record at a time. Records come raw or in a prepared
 * form that spares repeated searches the decoding.
 */
#include "search/scan.h"

#include <cassert>

#include "template/decode.h"

namespace velquist {

int Prepare_Match_Probe(WorkArea& work, const TemplateRecord& probe) {
    return Prepare_Probe_Side(work.matcher, probe);
}

namespace {

// The record decoded into the gallery side; false when the comparison scores
// 0 without one. An unusable probe has no records and empty buckets: no
// gallery pair could find a partner, so the comparison would score 0.
bool Decode_Gallery(MatcherTables& matcher, const TemplateRecord& record) {
    return matcher.state.probe.record_count != 0 && Decode_Template(record, matcher.state.gallery.minutiae) == 0;
}

// The same for a prepared record, unpacked: an unusable probe or record
// scores 0.
bool Unpack_Gallery(MatcherTables& matcher, const PackedGallerySide& prepared) {
    if (matcher.state.probe.record_count == 0 || prepared.minutia_count == 0) return false;
    Unpack_Gallery_Side(prepared, matcher.state.gallery);
    return true;
}

}  // namespace

int32_t Match_Record(WorkArea& work, const TemplateRecord& record, ComparisonSink* sink) {
    // Returns before the sink is passed on, so a sink sees no call for a record that cannot be
    // decoded.
    if (!Decode_Gallery(work.matcher, record)) return 0;
    return Match_Against_Prepared(work.matcher, sink);
}

int32_t Decide_Record(WorkArea& work, const TemplateRecord& record, int32_t threshold) {
    // The order matters: Build_Gallery_Side works on the minutiae the decode has just written, and
    // is not reached when the decode fails.
    if (!Decode_Gallery(work.matcher, record) || !Build_Gallery_Side(work.matcher)) return 0;
    return Decide_Gallery_Side(work.matcher, threshold);
}

int Prepare_PreScore_Probe(WorkArea& work, const TemplateRecord& probe) {
    PrescreenTables& pre = work.prescreen;
    // The two scratch tables share a union, so the descriptors must be complete before the buckets
    // are built over the same memory. On failure the buckets and masks still belong to an earlier
    // probe, so no pre-score may follow a return of 1.
    if (Build_Local_Descriptors(pre.descriptors, probe, pre.descriptor_scratch) != 0) return 1;
    Build_Descriptor_Buckets(pre.descriptors, pre.buckets, pre.bucket_scratch);
    // Both indexes are built because the kernel form is picked at each pre-score call, not here.
    Build_Agreement_Masks(pre.descriptors, pre.masks);
    return 0;
}

int32_t PreScore_Probe_Descriptors(const WorkArea& work) { return work.prescreen.descriptors.count; }

int32_t PreScore_Record(WorkArea& work, const TemplateRecord& record) {
    PrescreenTables& pre = work.prescreen;
    const PreScoreProbe probe{&pre.descriptors, &pre.buckets, &pre.masks};
    return Compute_PreScore(record.bytes + DESCRIPTOR_BLOCK_OFFSET, probe, pre.pre_score);
}

void Prepare_PreScore_Block(const TemplateRecord& record, PreScoreBlock& out) {
    Pack_PreScore_Block(record.bytes + DESCRIPTOR_BLOCK_OFFSET, out);
}

int32_t PreScore_Packed_Record(WorkArea& work, const PreScoreBlock& block) {
    PrescreenTables& pre = work.prescreen;
    const PreScoreProbe probe{&pre.descriptors, &pre.buckets, &pre.masks};
    return Compute_Packed_PreScore(block, probe, pre.pre_score);
}

namespace {

constexpr std::size_t CACHE_LINE = 64;

inline void Prefetch_Bytes(const void* from, std::size_t bytes) {
#if defined(__GNUC__) || defined(__clang__)
    const char* const p = static_cast<const char*>(from);
    for (std::size_t at = 0; at < bytes; at += CACHE_LINE) __builtin_prefetch(p + at);
    // The start need not lie on a line boundary, so the steps of 64 can miss the last line: 10
    // bytes from offset 60 of a line get one step, yet end in the next line. Needs bytes >= 1.
    __builtin_prefetch(p + bytes - 1);
#else
    (void)from;
    (void)bytes;
#endif
}

}  // namespace

// How far ahead the pre-score scans fetch: a pre-score takes some 0.1 to
// 0.3 us, a fetch from memory about as long, so a dozen records ahead keeps
// the next ones on their way.
constexpr int32_t PRESCORE_FETCH_AHEAD = 12;

void PreScore_Records(WorkArea& work, const TemplateRecord* records, int32_t begin, int32_t end, int32_t* out) {
    for (int32_t k = begin; k < end; ++k) {
        // Keeps the fetch inside the range: for 0..100, k = 87 fetches record 99 and later steps
        // fetch nothing. The first 12 records are read without a fetch.
        if (k + PRESCORE_FETCH_AHEAD < end) {
            // What the pre-score reads: bytes 370..504.
            const uint8_t* const block = records[k + PRESCORE_FETCH_AHEAD].bytes + DESCRIPTOR_BLOCK_OFFSET;
            Prefetch_Bytes(block, DESCRIPTOR_ENTRIES_OFFSET + MAX_STORED_DESCRIPTORS * PACKED_DESCRIPTOR_BYTES);
        }
        out[k] = PreScore_Record(work, records[k]);
    }
}

void PreScore_Packed_Records(WorkArea& work, const PreScoreBlock* blocks, int32_t begin, int32_t end, int32_t* out) {
    for (int32_t k = begin; k < end; ++k) {
        if (k + PRESCORE_FETCH_AHEAD < end) Prefetch_Bytes(blocks + k + PRESCORE_FETCH_AHEAD, sizeof(PreScoreBlock));
        out[k] = PreScore_Packed_Record(work, blocks[k]);
    }
}

void Prefetch_Record(const TemplateRecord& record) {
    // The decode reads the count byte and the minutia entries, bytes 3..363.
    Prefetch_Bytes(record.bytes + MINUTIA_COUNT_OFFSET,
                   MINUTIA_BLOCK_OFFSET + MAX_MINUTIAE * MINUTIA_ENTRY_BYTES - MINUTIA_COUNT_OFFSET);
}

void Prefetch_Prepared_Record(const PackedGallerySide& prepared) { Prefetch_Bytes(&prepared, sizeof prepared); }

void Prepare_Gallery_Record(WorkArea& work, const TemplateRecord& record, PackedGallerySide& out) {
    MatcherTables& matcher = work.matcher;
    // The matcher's gallery side is the scratch here, so a record decoded or unpacked there
    // earlier is lost. A failing record still gets its out written, as an unusable side.
    if (Decode_Template(record, matcher.state.gallery.minutiae) != 0 || !Build_Gallery_Side(matcher)) {
        Pack_Unusable_Side(out);
        return;
    }
    Pack_Gallery_Side(matcher.state.gallery, out);
}

int32_t Match_Prepared_Record(WorkArea& work, const PackedGallerySide& prepared, ComparisonSink* sink) {
    MatcherTables& matcher = work.matcher;
    if (!Unpack_Gallery(matcher, prepared)) return 0;
    // Unpacking replaces the decode and build steps, so both stages are reported together here,
    // before the scoring.
    if (sink) {
        sink->Decoded(matcher.state);
        sink->Neighbour_Pairs(matcher.state);
    }
    return Score_Gallery_Side(matcher, sink);
}

int32_t Decide_Prepared_Record(WorkArea& work, const PackedGallerySide& prepared, int32_t threshold) {
    if (!Unpack_Gallery(work.matcher, prepared)) return 0;
    return Decide_Gallery_Side(work.matcher, threshold);
}

void Begin_Candidate_Order(int32_t* pre_score, int32_t* order, int32_t begin, int32_t end) {
    for (int32_t k = begin; k < end; ++k) {
        // Negated so that the smallest key is the best candidate: 2736 becomes -2736 and comes
        // before 0. Pre-scores lie in 0..2736, so this cannot overflow. The array holds keys, not
        // pre-scores, from here on.
        pre_score[k] = -pre_score[k];
        order[k] = k;
    }
}

CandidateSplit Split_Candidate_Range(int32_t* keys, int32_t* order, int32_t begin, int32_t end) {
    // Moves begin and end themselves, so the split below covers only what is still unsorted.
    Settle_Extreme_Pivots(keys, order, &begin, &end);
    if (end - begin <= 1) return CandidateSplit{begin, begin, end, end};   // nothing left unsorted
    const int32_t m = Partition_Paired_Keys(keys, order, begin, end);
    // The key at m is in its final place and belongs to neither part: 0..10 with m = 4 leaves 0..4
    // and 5..10, ends excluded.
    return CandidateSplit{begin, m, m + 1, end};
}

void Sort_Candidate_Range(WorkArea& work, int32_t* keys, int32_t* order, int32_t begin, int32_t end) {
    // Both arrays are shifted alike, so each key keeps its record index, which still counts from
    // the start of the gallery. The stack belongs to the work area, so sorts running at once need
    // one each.
    const int sorted = Sort_Paired_Keys(keys + begin, order + begin, end - begin, work.candidate_stack);
    assert(sorted == 1);   // 100,000 keys never exhaust the 20-range stack
    (void)sorted;
}

void Order_Candidates(WorkArea& work, int32_t* pre_score, int32_t* order, int32_t n) {
    Begin_Candidate_Order(pre_score, order, 0, n);
    Sort_Candidate_Range(work, pre_score, order, 0, n);
}

}  // namespace velquist
