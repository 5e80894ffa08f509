// Candidate ordering: an in-place quicksort of keys with companions, without
// recursion and without memory of its own.
#pragma once

#include <cstdint>

namespace velquist {

constexpr int SORT_STACK_RANGES = 20;

// Pending ranges [begin, end); entry 0 is the bottom.
struct SortRangeStack {
    int32_t begin[SORT_STACK_RANGES];
    int32_t end[SORT_STACK_RANGES];
};

// Sorts keys into ascending order, moving companions along. The arrangement
// of equal keys is the one the partition rule produces (pivot = first element
// of the range, elements moved into the hole), and callers depend on it.
// Returns 1 when sorted, 0 when the 20-range stack was exhausted (never below
// 786,431 elements).
int Sort_Paired_Keys(int32_t* keys, int32_t* companions, int32_t n, SortRangeStack& stack);

// The first step of the sort of [begin, end) (two elements or more): the
// partition around keys[begin], which lands at the returned position m. The
// sort of [begin, end) is then that of [begin, m) and that of [m + 1, end),
// each on its own, in either order or at once: Sort_Paired_Keys of each part
// leaves exactly the arrangement of the whole sort.
int32_t Partition_Paired_Keys(int32_t* keys, int32_t* companions, int32_t begin, int32_t end);

// The partition rule as written, step by step: the reference the faster form
// is proven against. Same contract as Sort_Paired_Keys.
int Sort_Paired_Keys_Plain(int32_t* keys, int32_t* companions, int32_t n, SortRangeStack& stack);

}  // namespace velquist
