/*
 * Turns a probe's pair records into a bucketed lookup table by counting sort. One pass counts the
 * entries per bucket, a running sum places the buckets' runs, and a second pass files the record
 * positions. Later passes copy the fields of each filed record beside its entry and mark where the
 * length steps begin, so they depend on the filing being complete.
 */
#include "matcher/probe_pair_index.h"

#include <cstring>

#include "geometry/direction.h"

namespace velquist {
namespace {

// The four buckets of a record with angles (a, b), in filing order. The twin
// has angles (b, a), so its buckets are Record_Buckets(b, a).
struct FourBuckets { int bucket[BUCKETS_PER_RECORD]; };

// With sectors 2 and 3 for a, 5 and 6 for b, the buckets are 29, 30, 41 and 42; the twin's are 62,
// 63, 74 and 75.
FourBuckets Record_Buckets(int a, int b) {
    const SectorPair sa = Overlap_Sectors(a), sb = Overlap_Sectors(b);
    return FourBuckets{{Pair_Bucket(sa.lower, sb.lower), Pair_Bucket(sa.lower, sb.upper),
                        Pair_Bucket(sa.upper, sb.lower), Pair_Bucket(sa.upper, sb.upper)}};
}

}  // namespace

void Index_Probe_Pairs(PreparedProbe& probe) {
    ProbePairIndex& index = probe.index;
    const int records = probe.record_count;

    std::memset(index.bucket_size, 0, sizeof index.bucket_size);
    // Only the even record is read: its twin at r + 1 must hold the same angles swapped.
    for (int r = 0; r < records; r += 2) {
        const MinutiaPair& pair = probe.records[r];
        const FourBuckets own = Record_Buckets(pair.angle_a, pair.angle_b);
        const FourBuckets twin = Record_Buckets(pair.angle_b, pair.angle_a);
        for (int q = 0; q < BUCKETS_PER_RECORD; ++q) {
            ++index.bucket_size[own.bucket[q]];
            ++index.bucket_size[twin.bucket[q]];
        }
    }

    // Sizes 3, 0, 5 give starts 0, 3, 3; an empty bucket shares its start with the next one.
    int start = 0;
    for (int bucket = 0; bucket < PAIR_BUCKETS; ++bucket) {
        index.bucket_start[bucket] = int16_t(start);
        start += index.bucket_size[bucket];
    }

    // The filling order fixes the order inside each bucket: record, then twin.
    std::memset(index.bucket_size, 0, sizeof index.bucket_size);
    for (int r = 0; r < records; r += 2) {
        const MinutiaPair& pair = probe.records[r];
        const FourBuckets own = Record_Buckets(pair.angle_a, pair.angle_b);
        const FourBuckets twin = Record_Buckets(pair.angle_b, pair.angle_a);
        for (int q = 0; q < BUCKETS_PER_RECORD; ++q) {
            const int b = own.bucket[q];
            // The size doubles as the write cursor and ends at its first-pass count, so both
            // passes must derive identical buckets or runs would overlap.
            index.entries[index.bucket_start[b] + index.bucket_size[b]++] = uint16_t(r);
        }
        for (int q = 0; q < BUCKETS_PER_RECORD; ++q) {
            const int b = twin.bucket[q];
            index.entries[index.bucket_start[b] + index.bucket_size[b]++] = uint16_t(r + 1);
        }
    }

    // Four entries per record, so at most 1600.
    const int entries = start;
    for (int e = 0; e < entries; ++e) {
        const MinutiaPair& record = probe.records[index.entries[e]];
        const Minutia& a = *record.end_a;
        const Minutia& b = *record.end_b;
        index.entry_key[e] = Entry_Key(record.length, record.angle_a, record.angle_b);
        index.entry_length[e] = int16_t(record.length);
        index.entry_angle_a[e] = int16_t(record.angle_a);
        index.entry_angle_b[e] = int16_t(record.angle_b);
        index.entry_detail[e] = ProbeEntryDetail{index.entries[e], a.kind, b.kind, uint8_t(Feature_Lo(a)),
                                                 uint8_t(Feature_Lo(b)), uint8_t(Feature_Hi(a)),
                                                 uint8_t(Feature_Hi(b))};
    }
    // Zeroed so that a group read past the last entry doesn't pick up an earlier probe's values.
    for (int e = entries; e < entries + INDEX_PADDING; ++e) {
        index.entry_length[e] = 0;
        index.entry_angle_a[e] = 0;
        index.entry_angle_b[e] = 0;
    }
    for (int bucket = 0; bucket < PAIR_BUCKETS; ++bucket) {
        int e = index.bucket_start[bucket];
        const int end = e + index.bucket_size[bucket];
        // e carries over between steps, which works because lengths ascend within a bucket.
        // Lengths 15, 20, 33 put step 2 (16) at the second entry, step 4 (32) at the third and
        // step 5 (40) at the end.
        for (int step = 0; step < LENGTH_STEPS; ++step) {
            while (e < end && int(index.entry_key[e] & 255) < (step << LENGTH_STEP_SHIFT)) ++e;
            index.step_start[bucket][step] = int16_t(e);
        }
    }
}

int Prepare_Probe(PreparedProbe& probe, NeighbourScratch& scratch) {
    probe.record_count = Build_Neighbour_Pairs(probe.minutiae, probe.records, PROBE_LAYOUT, scratch);
    if (probe.record_count == 0) return 0;
    Index_Probe_Pairs(probe);
    return 1;
}

}  // namespace velquist
