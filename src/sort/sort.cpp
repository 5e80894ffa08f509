#include "sort/sort.h"

namespace velquist {
namespace {

// Partitions [lo, hi] around the element at lo and returns the position m at
// which the pivot lands. Elements move into the hole, never swap: afterwards
// every key left of m is at most the pivot and every key right of it at least
// the pivot; keys equal to the pivot can end up on either side.
int32_t Partition(int32_t* keys, int32_t* companions, int32_t lo, int32_t hi) {
    const int32_t pivot = keys[lo];
    const int32_t pivot_companion = companions[lo];
    while (lo < hi) {
        while (lo < hi && keys[hi] >= pivot) --hi;
        if (lo < hi) { keys[lo] = keys[hi]; companions[lo] = companions[hi]; ++lo; }
        while (lo < hi && keys[lo] <= pivot) ++lo;
        if (lo < hi) { keys[hi] = keys[lo]; companions[hi] = companions[lo]; --hi; }
    }
    keys[lo] = pivot;
    companions[lo] = pivot_companion;
    return lo;
}

// Replaces the top range [b, e) by the two parts around m: the shorter part
// goes above, so it is sorted next; on equal lengths the right part goes above.
void Split(SortRangeStack& stack, int& top, int32_t b, int32_t m, int32_t e) {
    const int32_t left = m - b, right = e - (m + 1);
    if (right > left) {
        stack.begin[top] = m + 1; stack.end[top] = e;
        stack.begin[top + 1] = b; stack.end[top + 1] = m;
    } else {
        stack.begin[top] = b; stack.end[top] = m;
        stack.begin[top + 1] = m + 1; stack.end[top + 1] = e;
    }
    ++top;
}

// The extreme keys of a range and how often each occurs.
struct RangeExtremes {
    int32_t min, min_count, max, max_count;
};

// Widens s by the keys of [b, e). Two plain passes (extremes, then counts)
// instead of one branching pass: the compiler turns each into vector code.
void Add_Extremes(const int32_t* keys, int32_t b, int32_t e, RangeExtremes& s) {
    int32_t lo = s.min, hi = s.max;
    for (int32_t i = b; i < e; ++i) {
        lo = keys[i] < lo ? keys[i] : lo;
        hi = keys[i] > hi ? keys[i] : hi;
    }
    int32_t lo_count = 0, hi_count = 0;
    for (int32_t i = b; i < e; ++i) {
        lo_count += keys[i] == lo;
        hi_count += keys[i] == hi;
    }
    s.min_count = (lo == s.min ? s.min_count : 0) + lo_count;
    s.max_count = (hi == s.max ? s.max_count : 0) + hi_count;
    s.min = lo;
    s.max = hi;
}

// Ranges shorter than this are partitioned without looking for extremes.
constexpr int32_t EXTREME_SHORTCUT_MIN_LENGTH = 48;

// Where the plain rule would partition a range around its smallest or largest
// key, the outcome is known without the scans, and repeated such partitions
// are what make runs of equal keys (and sorted input) cost the square of
// their length:
//  - pivot not above any key of [b, e): the hi scan passes every element, the
//    pivot stays at b and nothing moves; the range continues as [b + 1, e).
//    So a non-decreasing prefix whose keys are not above any key after it
//    stays where it is, element after element;
//  - pivot not below any key, some key below it: the hi scan passes the
//    trailing run of keys equal to the pivot and stops at the last smaller
//    key h; that element moves to b, the lo scan then passes everything up to
//    h, where the pivot lands. [h + 1, e) holds only keys equal to the pivot
//    and needs nothing more; the range continues as [b, h).
// Both leave exactly the arrangement of the partition itself; the extremes
// and their counts, kept up to date, tell which case applies. Shrinks [b, e)
// to the part that still needs a partition of its own.
void Shortcut_Extreme_Pivots(int32_t* keys, int32_t* companions, int32_t& b, int32_t& e) {
    while (e - b >= EXTREME_SHORTCUT_MIN_LENGTH) {
        int32_t q = b + 1;   // [b, q) is non-decreasing
        while (q < e && keys[q - 1] <= keys[q]) ++q;
        if (q == e) { b = e; return; }   // a sorted range: nothing moves
        RangeExtremes s{keys[q], 0, keys[q], 0};   // counts start at 0: keys[q] is counted below
        Add_Extremes(keys, q, e, s);
        while (b < q && keys[b] <= s.min) ++b;
        Add_Extremes(keys, b, q, s);

        for (;;) {
            if (e - b <= 1) return;
            if (s.min == s.max) { b = e; return; }   // all equal: nothing ever moves
            const int32_t x = keys[b];
            if (x == s.min) {
                ++b;
                if (--s.min_count == 0) break;
            } else if (x == s.max) {
                int32_t h = e - 1;
                while (keys[h] == s.max) --h;   // stops: some key below max lies in (b, e)
                const int32_t pivot_companion = companions[b];
                keys[b] = keys[h]; companions[b] = companions[h];
                keys[h] = s.max;   companions[h] = pivot_companion;
                s.max_count -= e - h;
                e = h;
                if (s.max_count == 0) break;
            } else {
                return;   // a pivot inside the range: the partition does real work
            }
        }
        // An extreme ran out: look again, unless the range has become short.
    }
}

// A split is skewed when its shorter part holds less than a sixteenth of the
// range; only then can the longer part be worth the shortcut's scans.
constexpr bool Skewed(int32_t shorter, int32_t length) { return shorter < length / 16; }

template <bool shortcuts>
int Sort(int32_t* keys, int32_t* companions, int32_t n, SortRangeStack& stack) {
    bool skewed[SORT_STACK_RANGES] = {true};   // per stack entry; the whole array may be degenerate
    int top = 0;
    stack.begin[0] = 0;
    stack.end[0] = n;
    while (top >= 0) {
        if (top >= SORT_STACK_RANGES - 1) return 0;   // 20 ranges pending
        int32_t b = stack.begin[top], e = stack.end[top];
        if (shortcuts && skewed[top]) Shortcut_Extreme_Pivots(keys, companions, b, e);
        if (e - b <= 1) { --top; continue; }
        const int32_t m = Partition(keys, companions, b, e - 1);
        Split(stack, top, b, m, e);
        // The longer part stays at top - 1, the shorter one went above it.
        const int32_t left = m - b, right = e - m - 1;
        const bool skew = Skewed(left < right ? left : right, e - b);
        skewed[top - 1] = skew;
        skewed[top] = false;
    }
    return 1;
}

// Below this length the plain rule never exhausts the stack; the shortcuts
// change only how deep the stack grows, so they are used only there.
constexpr int32_t SHORTEST_EXHAUSTING_LENGTH = 786431;

}  // namespace

int32_t Partition_Paired_Keys(int32_t* keys, int32_t* companions, int32_t begin, int32_t end) {
    return Partition(keys, companions, begin, end - 1);
}

void Settle_Extreme_Pivots(int32_t* keys, int32_t* companions, int32_t* begin, int32_t* end) {
    Shortcut_Extreme_Pivots(keys, companions, *begin, *end);
}

int Sort_Paired_Keys_Plain(int32_t* keys, int32_t* companions, int32_t n, SortRangeStack& stack) {
    return Sort<false>(keys, companions, n, stack);
}

int Sort_Paired_Keys(int32_t* keys, int32_t* companions, int32_t n, SortRangeStack& stack) {
    if (n >= SHORTEST_EXHAUSTING_LENGTH) return Sort<false>(keys, companions, n, stack);
    return Sort<true>(keys, companions, n, stack);
}

}  // namespace velquist
