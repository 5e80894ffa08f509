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

// The partition rule as written, step by step: the reference the faster form
// is proven against. Same contract as Sort_Paired_Keys.
int Sort_Paired_Keys_Plain(int32_t* keys, int32_t* companions, int32_t n, SortRangeStack& stack);

}  // namespace velquist
