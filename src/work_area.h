// The one 256,000-byte scratch block of a search call. The pre-screen and the
// comparisons never run at the same time: nothing of the pre-screen is read
// once the comparisons begin (the pre-scores leave it through the pre-score
// array), so the two phases share the block through a union. Each subsystem
// owns its tables (PrescreenTables, MatcherTables); this is the one place
// that lays them together.
#pragma once

#include <cstddef>
#include <type_traits>

#include "matcher/match.h"
#include "prescreen/pre_score.h"
#include "sort/sort.h"

namespace velquist {

constexpr std::size_t WORK_AREA_BYTES = 256000;

struct WorkArea {
    union {
        PrescreenTables prescreen;   // from the probe's descriptors to the last pre-score
        MatcherTables matcher;       // from the first comparison to the end of the call
    };
    SortRangeStack candidate_stack;  // orders the candidates between the two phases
};

static_assert(sizeof(WorkArea) <= WORK_AREA_BYTES, "a phase outgrew the work area");
static_assert(std::is_trivially_copyable<WorkArea>::value, "the work area holds plain records");

}  // namespace velquist
