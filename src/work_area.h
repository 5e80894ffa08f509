// The one 256,000-byte scratch block of a search call. The pre-screen and the
// comparisons never run at the same time: nothing of the pre-screen is read
// once the comparisons begin (the pre-scores leave it through the pre-score
// array), so the two phases share the block through a union. Within a phase,
// everything alive at the same time is a member of one struct and so cannot
// overlap.
#pragma once

#include <cstddef>
#include <type_traits>

#include "matcher/match.h"
#include "prescreen/pre_score.h"
#include "search/sort.h"

namespace velquist {

constexpr std::size_t WORK_AREA_BYTES = 256000;

struct PrescreenTables {
    DescriptorList descriptors;           // alive until the last pre-score
    DescriptorBuckets buckets;            // alive until the last pre-score
    PreScoreTables pre_score;             // rewritten for every record
    union {                               // each used by one step only
        DescriptorScratch descriptor_scratch;
        BucketScratch bucket_scratch;
    };
    SortRangeStack candidate_stack;       // orders the candidates after the last pre-score
};

struct WorkArea {
    union {
        PrescreenTables prescreen;
        MatcherTables matcher;
    };
};

static_assert(sizeof(WorkArea) <= WORK_AREA_BYTES, "a phase outgrew the work area");
static_assert(std::is_trivially_copyable<WorkArea>::value, "the work area holds plain records");

}  // namespace velquist
