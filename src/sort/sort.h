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

// The steps of the sort, for a caller that sorts the parts of a range on
// their own (in any order, or at once): Sort_Paired_Keys of each part leaves
// exactly the arrangement of the whole sort.
//
// Partition_Paired_Keys: the partition of [begin, end) (two elements or
// more) around keys[begin], which lands at the returned position m; the
// parts are [begin, m) and [m + 1, end).
int32_t Partition_Paired_Keys(int32_t* keys, int32_t* companions, int32_t begin, int32_t end);

// Settle_Extreme_Pivots: the partitions of [begin, end) whose pivot is the
// smallest or the largest key of what remains, done at once without their
// scans (runs of equal keys would make each cost the whole range for one
// element); what they settle is final. Shrinks [*begin, *end) to the part
// that still needs sorting, possibly nothing.
void Settle_Extreme_Pivots(int32_t* keys, int32_t* companions, int32_t* begin, int32_t* end);

// The partition rule as written, step by step: the reference the faster form
// is proven against. Same contract as Sort_Paired_Keys.
int Sort_Paired_Keys_Plain(int32_t* keys, int32_t* companions, int32_t n, SortRangeStack& stack);

}  // namespace velquist
