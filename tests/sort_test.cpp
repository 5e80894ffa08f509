// Candidate ordering: the keyed sort with companions. The arrangement of equal
// keys is behaviour, so both forms are checked against hand-worked orderings,
// the plain form against the partition rule written out again here, and the
// fast form against the plain one on many generated arrays.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "sort/sort.h"

namespace velquist {
namespace {

using Keys = std::vector<int32_t>;
using SortFunction = int (*)(int32_t*, int32_t*, int32_t, SortRangeStack&);

struct Arrangement {
    Keys keys, companions;
    int result;
};

// Companions start as the positions 0, 1, 2, ...
Keys Positions(size_t n) {
    Keys c(n);
    std::iota(c.begin(), c.end(), 0);
    return c;
}

SortRangeStack Dirty_Stack() {
    SortRangeStack stack;
    std::memset(&stack, 0x7B, sizeof stack);   // its contents on entry do not matter
    return stack;
}

Arrangement Sorted(SortFunction sort, const Keys& keys) {
    Arrangement a{keys, Positions(keys.size()), 0};
    SortRangeStack stack = Dirty_Stack();
    a.result = sort(a.keys.data(), a.companions.data(), int32_t(keys.size()), stack);
    return a;
}

// ---------------------------------------------------------------------------
// The partition rule written out from its description, with an unbounded list
// of pending ranges: the arrangement depends only on the rule, never on the
// order in which ranges are taken.

// Pivot = first element, moved out to leave a hole; elements move into the
// hole alternately from the right and the left; the pivot fills the last hole.
int32_t Rule_Partition(Keys& keys, Keys& companions, int32_t lo, int32_t hi) {
    const int32_t p = keys[lo], p_companion = companions[lo];
    while (lo < hi) {
        while (lo < hi && keys[hi] >= p) hi -= 1;
        if (lo < hi) {
            keys[lo] = keys[hi];
            companions[lo] = companions[hi];
            lo += 1;
        }
        while (lo < hi && keys[lo] <= p) lo += 1;
        if (lo < hi) {
            keys[hi] = keys[lo];
            companions[hi] = companions[lo];
            hi -= 1;
        }
    }
    keys[lo] = p;
    companions[lo] = p_companion;
    return lo;
}

void Rule_Sort(Keys& keys, Keys& companions) {
    std::vector<std::pair<int32_t, int32_t>> pending = {{0, int32_t(keys.size())}};
    while (!pending.empty()) {
        const auto [b, e] = pending.back();
        pending.pop_back();
        if (e - b < 2) continue;
        const int32_t m = Rule_Partition(keys, companions, b, e - 1);
        pending.push_back({b, m});
        pending.push_back({m + 1, e});
    }
}

Arrangement Rule(const Keys& keys) {
    Arrangement a{keys, Positions(keys.size()), 1};
    Rule_Sort(a.keys, a.companions);
    return a;
}

// Sorted ascending, a permutation of the input, every key beside its companion.
::testing::AssertionResult Is_Sorted_Permutation(const Keys& in, const Arrangement& out, bool sorted = true) {
    const size_t n = in.size();
    if (out.keys.size() != n || out.companions.size() != n) return ::testing::AssertionFailure() << "size";
    std::vector<bool> seen(n, false);
    for (size_t i = 0; i < n; ++i) {
        const int32_t c = out.companions[i];
        if (c < 0 || size_t(c) >= n || seen[size_t(c)])
            return ::testing::AssertionFailure() << "companions not a permutation at " << i;
        seen[size_t(c)] = true;
        if (out.keys[i] != in[size_t(c)])
            return ::testing::AssertionFailure() << "key " << i << " not beside its companion";
        if (sorted && i > 0 && out.keys[i - 1] > out.keys[i])
            return ::testing::AssertionFailure() << "keys not ascending at " << i;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Same_Arrangement(const Arrangement& got, const Arrangement& want) {
    if (got.result != want.result)
        return ::testing::AssertionFailure() << "result " << got.result << ", wanted " << want.result;
    for (size_t i = 0; i < want.keys.size(); ++i) {
        if (got.keys[i] != want.keys[i] || got.companions[i] != want.companions[i]) {
            return ::testing::AssertionFailure()
                   << "position " << i << ": key " << got.keys[i] << " companion " << got.companions[i]
                   << ", wanted key " << want.keys[i] << " companion " << want.companions[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Both forms on hand-worked cases

struct Form { const char* name; SortFunction sort; };
const Form FORMS[] = {{"Fast", Sort_Paired_Keys}, {"Plain", Sort_Paired_Keys_Plain}};

void PrintTo(const Form& form, std::ostream* os) { *os << form.name; }

class SortPairedKeys : public ::testing::TestWithParam<Form> {};

struct OrderingCase { const char* name; Keys in, keys_out, companions_out; };
const OrderingCase ORDERING_CASES[] = {
    {"ThreeOneTwo", {3, 1, 2}, {1, 2, 3}, {1, 2, 0}},
    {"EqualKeysNotKeptInInputOrder", {2, 1, 2, 1}, {1, 1, 2, 2}, {3, 1, 2, 0}},
    {"NegatedPreScores", {-5, -9, -5, -7}, {-9, -7, -5, -5}, {1, 3, 2, 0}},
    {"MostlyZero", {0, 0, 0, -1, 0, 0}, {-1, 0, 0, 0, 0, 0}, {3, 1, 2, 0, 4, 5}},
    {"TwoValuesInterleaved", {7, 3, 7, 3, 7}, {3, 3, 7, 7, 7}, {3, 1, 2, 0, 4}},
    {"AllEqual", {5, 5, 5}, {5, 5, 5}, {0, 1, 2}},
    {"Empty", {}, {}, {}},
    {"Single", {42}, {42}, {0}},
    {"Ascending", {-3, 0, 0, 4, 9, 9, 12}, {-3, 0, 0, 4, 9, 9, 12}, {0, 1, 2, 3, 4, 5, 6}},
    {"Descending", {4, 3, 2, 1}, {1, 2, 3, 4}, {3, 2, 1, 0}},
    {"ExtremeValues", {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), 0},
     {std::numeric_limits<int32_t>::min(), 0, std::numeric_limits<int32_t>::max()}, {1, 2, 0}},
};

TEST_P(SortPairedKeys, WorkedOrderings) {
    for (const OrderingCase& c : ORDERING_CASES) {
        const Arrangement a = Sorted(GetParam().sort, c.in);
        EXPECT_EQ(a.result, 1) << c.name;
        EXPECT_EQ(a.keys, c.keys_out) << c.name;
        EXPECT_EQ(a.companions, c.companions_out) << c.name;
    }
}

TEST_P(SortPairedKeys, AllEqualNothingMoves) {
    for (int32_t n : {2, 47, 48, 49, 1000}) {
        const Arrangement a = Sorted(GetParam().sort, Keys(size_t(n), -17));
        EXPECT_EQ(a.result, 1);
        EXPECT_EQ(a.companions, Positions(size_t(n))) << n;
    }
}

TEST_P(SortPairedKeys, AscendingStaysWhereItIs) {
    for (int32_t n : {2, 47, 48, 49, 2000}) {
        Keys in(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) in[size_t(i)] = i / 3 - 100;   // runs of equal keys included
        const Arrangement a = Sorted(GetParam().sort, in);
        EXPECT_EQ(a.result, 1);
        EXPECT_EQ(a.keys, in) << n;
        EXPECT_EQ(a.companions, Positions(size_t(n))) << n;
    }
}

// Strictly descending keys are distinct, so each one ends beside the position
// it came from: 4, 3, 2, 1 give companions 3, 2, 1, 0.
TEST_P(SortPairedKeys, DescendingComesOutReversed) {
    for (int32_t n : {2, 5, 48, 49, 3000}) {
        Keys in(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) in[size_t(i)] = n - i;
        const Arrangement a = Sorted(GetParam().sort, in);
        ASSERT_EQ(a.result, 1);
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(a.keys[size_t(i)], i + 1);
            ASSERT_EQ(a.companions[size_t(i)], n - 1 - i);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothForms, SortPairedKeys, ::testing::ValuesIn(FORMS),
                         [](const ::testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Generated arrays

struct Generator { const char* name; Keys (*make)(std::mt19937& rng, int32_t n); };

int32_t Uniform(std::mt19937& rng, int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
}

Keys Make(int32_t n, std::mt19937& rng, int32_t (*f)(std::mt19937&, int32_t i, int32_t n)) {
    Keys k(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) k[size_t(i)] = f(rng, i, n);
    return k;
}

const Generator GENERATORS[] = {
    {"Random", [](std::mt19937& rng, int32_t n) {
         return Make(n, rng, [](std::mt19937& r, int32_t, int32_t) {
             return Uniform(r, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()); });
     }},
    {"RandomSmallRange", [](std::mt19937& rng, int32_t n) {
         return Make(n, rng, [](std::mt19937& r, int32_t, int32_t) { return Uniform(r, -300, 300); });
     }},
    {"TwoValues", [](std::mt19937& rng, int32_t n) {
         return Make(n, rng, [](std::mt19937& r, int32_t, int32_t) { return Uniform(r, 0, 1) * 5; });
     }},
    {"ThreeValues", [](std::mt19937& rng, int32_t n) {
         return Make(n, rng, [](std::mt19937& r, int32_t, int32_t) { return Uniform(r, -1, 1); });
     }},
    {"TenValues", [](std::mt19937& rng, int32_t n) {
         return Make(n, rng, [](std::mt19937& r, int32_t, int32_t) { return Uniform(r, 0, 9) * 100 - 400; });
     }},
    {"AllEqual", [](std::mt19937& rng, int32_t n) {
         return Make(n, rng, [](std::mt19937&, int32_t, int32_t) { return int32_t(3); });
     }},
    {"Ascending", [](std::mt19937& rng, int32_t n) {
         return Make(n, rng, [](std::mt19937&, int32_t i, int32_t) { return i; });
     }},
    {"Descending", [](std::mt19937& rng, int32_t n) {
         return Make(n, rng, [](std::mt19937&, int32_t i, int32_t m) { return m - i; });
     }},
    {"AscendingRuns", [](std::mt19937& rng, int32_t n) {
         return Make(n, rng, [](std::mt19937&, int32_t i, int32_t) { return i / 50; });
     }},
    {"DescendingRuns", [](std::mt19937& rng, int32_t n) {
         return Make(n, rng, [](std::mt19937&, int32_t i, int32_t m) { return (m - i) / 50; });
     }},
    {"OrganPipe", [](std::mt19937& rng, int32_t n) {
         return Make(n, rng, [](std::mt19937&, int32_t i, int32_t m) { return i < m / 2 ? i : m - i; });
     }},
    {"Sawtooth", [](std::mt19937& rng, int32_t n) {
         return Make(n, rng, [](std::mt19937&, int32_t i, int32_t) { return i % 60; });
     }},
    // Negated pre-scores: nine in ten are 0, the rest -1..-2736.
    {"MostlyZero", [](std::mt19937& rng, int32_t n) {
         return Make(n, rng, [](std::mt19937& r, int32_t, int32_t) {
             return Uniform(r, 0, 9) == 0 ? -Uniform(r, 1, 2736) : 0; });
     }},
    {"MostlyZeroFewNegatives", [](std::mt19937& rng, int32_t n) {
         return Make(n, rng, [](std::mt19937& r, int32_t, int32_t) {
             return Uniform(r, 0, 9) == 0 ? -Uniform(r, 1, 3) : 0; });
     }},
    // Long runs of equal keys, of random lengths and few values.
    {"EqualRuns", [](std::mt19937& rng, int32_t n) {
         Keys k;
         while (int32_t(k.size()) < n) {
             const int32_t value = Uniform(rng, 0, 4), run = Uniform(rng, 1, 200);
             for (int32_t j = 0; j < run && int32_t(k.size()) < n; ++j) k.push_back(value);
         }
         return k;
     }},
    // The largest key first, then runs of it among smaller ones.
    {"MaximumFirst", [](std::mt19937& rng, int32_t n) {
         Keys k = Make(n, rng, [](std::mt19937& r, int32_t, int32_t) { return Uniform(r, 0, 3) == 0 ? 9 : Uniform(r, 0, 8); });
         if (n > 0) k[0] = 9;
         return k;
     }},
    {"MinimumFirst", [](std::mt19937& rng, int32_t n) {
         Keys k = Make(n, rng, [](std::mt19937& r, int32_t, int32_t) { return Uniform(r, 0, 3) == 0 ? -9 : Uniform(r, -8, 0); });
         if (n > 0) k[0] = -9;
         return k;
     }},
    {"ExtremeValues", [](std::mt19937& rng, int32_t n) {
         return Make(n, rng, [](std::mt19937& r, int32_t, int32_t) {
             const int32_t v[] = {std::numeric_limits<int32_t>::min(), -1, 0, 1, std::numeric_limits<int32_t>::max()};
             return v[Uniform(r, 0, 4)]; });
     }},
    {"AscendingWithSwaps", [](std::mt19937& rng, int32_t n) {
         Keys k = Make(n, rng, [](std::mt19937&, int32_t i, int32_t) { return i; });
         for (int32_t s = 0; s < n / 20; ++s) std::swap(k[size_t(Uniform(rng, 0, n - 1))], k[size_t(Uniform(rng, 0, n - 1))]);
         return k;
     }},
};

// Lengths around the shortcut threshold of 48 and well beyond it.
const int32_t LENGTHS[] = {0, 1, 2, 3, 4, 7, 16, 46, 47, 48, 49, 50, 63, 64, 95, 96, 97, 98, 99,
                           150, 257, 500, 1000, 2049, 4000, 12000};
constexpr int TRIALS = 3;   // one only for the longest arrays: the rule is quadratic on some
int Trials(int32_t n) { return n > 4000 ? 1 : TRIALS; }

void PrintTo(const Generator& generator, std::ostream* os) { *os << generator.name; }

class SortForms : public ::testing::TestWithParam<Generator> {
protected:
    // Every (length, trial) gets its own replayable seed.
    std::mt19937 Rng(int32_t n, int trial) const {
        const uint32_t seed = uint32_t(::testing::UnitTest::GetInstance()->random_seed());
        std::seed_seq seq{seed, uint32_t(n), uint32_t(trial)};
        return std::mt19937(seq);
    }
};

TEST_P(SortForms, FastMatchesPlain) {
    SCOPED_TRACE(::testing::Message() << "replay with --gtest_random_seed="
                                      << ::testing::UnitTest::GetInstance()->random_seed());
    for (int32_t n : LENGTHS) {
        for (int trial = 0; trial < Trials(n); ++trial) {
            std::mt19937 rng = Rng(n, trial);
            const Keys in = GetParam().make(rng, n);
            const Arrangement plain = Sorted(Sort_Paired_Keys_Plain, in);
            const Arrangement fast = Sorted(Sort_Paired_Keys, in);
            ASSERT_EQ(plain.result, 1);
            ASSERT_TRUE(Is_Sorted_Permutation(in, plain)) << "length " << n << ", trial " << trial;
            ASSERT_TRUE(Same_Arrangement(fast, plain)) << "length " << n << ", trial " << trial;
        }
    }
}

TEST_P(SortForms, PlainFollowsTheWrittenRule) {
    SCOPED_TRACE(::testing::Message() << "replay with --gtest_random_seed="
                                      << ::testing::UnitTest::GetInstance()->random_seed());
    for (int32_t n : LENGTHS) {
        for (int trial = 0; trial < Trials(n); ++trial) {
            std::mt19937 rng = Rng(n, trial);
            const Keys in = GetParam().make(rng, n);
            ASSERT_TRUE(Same_Arrangement(Sorted(Sort_Paired_Keys_Plain, in), Rule(in)))
                << "length " << n << ", trial " << trial;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Arrays, SortForms, ::testing::ValuesIn(GENERATORS),
                         [](const ::testing::TestParamInfo<Generator>& info) { return std::string(info.param.name); });

// The written rule itself, on the worked orderings.
TEST(SortRule, WorkedOrderings) {
    for (const OrderingCase& c : ORDERING_CASES) {
        const Arrangement a = Rule(c.in);
        EXPECT_EQ(a.keys, c.keys_out) << c.name;
        EXPECT_EQ(a.companions, c.companions_out) << c.name;
    }
}

// The search sorts at most 100,000 negated pre-scores.
TEST(SortPairedKeys, HundredThousandKeysInEveryArrangement) {
    constexpr int32_t N = 100000;
    const uint32_t seed = uint32_t(::testing::UnitTest::GetInstance()->random_seed());
    SCOPED_TRACE(::testing::Message() << "replay with --gtest_random_seed=" << seed);
    const char* names[] = {"Random", "MostlyZero", "MostlyZeroFewNegatives", "AllEqual", "TwoValues", "EqualRuns",
                           "OrganPipe", "Sawtooth", "DescendingRuns", "MaximumFirst", "AscendingWithSwaps"};
    for (const char* name : names) {
        const Generator* g = nullptr;
        for (const Generator& candidate : GENERATORS) if (std::string(candidate.name) == name) g = &candidate;
        ASSERT_NE(g, nullptr) << name;
        std::mt19937 rng(seed);
        const Keys in = g->make(rng, N);
        const Arrangement a = Sorted(Sort_Paired_Keys, in);
        EXPECT_EQ(a.result, 1) << name;
        EXPECT_TRUE(Is_Sorted_Permutation(in, a)) << name;
    }
}

TEST(SortPairedKeys, HundredThousandRandomKeysBothFormsAgree) {
    const uint32_t seed = uint32_t(::testing::UnitTest::GetInstance()->random_seed());
    SCOPED_TRACE(::testing::Message() << "replay with --gtest_random_seed=" << seed);
    std::mt19937 rng(seed);
    Keys in(100000);
    for (int32_t& k : in) k = Uniform(rng, -2736, 0);
    const Arrangement plain = Sorted(Sort_Paired_Keys_Plain, in);
    EXPECT_EQ(plain.result, 1);
    EXPECT_TRUE(Same_Arrangement(Sorted(Sort_Paired_Keys, in), plain));
    EXPECT_TRUE(Same_Arrangement(Rule(in), plain));
}

// ---------------------------------------------------------------------------
// Stack bound

// Distinct keys on which every partition puts the pivot at the middle of its
// range (left part (length - 1) / 2 long): the deepest stack the rule can
// build. Built from the rule itself: each range's pivot takes the middle rank
// of the ranks the range holds, the first (length - 1) / 2 other elements in
// position order the lower ranks.
Keys Balanced_Keys(int32_t n) {
    Keys at(static_cast<size_t>(n));   // at[pos]: input position of the element now at pos
    std::iota(at.begin(), at.end(), 0);
    Keys cls(static_cast<size_t>(n)), rank(static_cast<size_t>(n));
    struct Pending { int32_t b, e, first_rank; };
    std::vector<Pending> pending = {{0, n, 0}};
    while (!pending.empty()) {
        const Pending r = pending.back();
        pending.pop_back();
        const int32_t length = r.e - r.b;
        if (length <= 0) continue;
        if (length == 1) { rank[size_t(at[size_t(r.b)])] = r.first_rank; continue; }
        const int32_t left = (length - 1) / 2;
        cls[size_t(r.b)] = 1;
        for (int32_t i = r.b + 1; i < r.e; ++i) cls[size_t(i)] = i <= r.b + left ? 0 : 2;
        const int32_t pivot_input = at[size_t(r.b)];
        const int32_t m = Rule_Partition(cls, at, r.b, r.e - 1);
        EXPECT_EQ(m, r.b + left);
        rank[size_t(pivot_input)] = r.first_rank + left;
        pending.push_back({r.b, m, r.first_rank});
        pending.push_back({m + 1, r.e, r.first_rank + left + 1});
    }
    return rank;
}

// With the shorter part sorted first, the range at stack entry k is at most n
// halved k times ((v - 1) / 2 each). Only from 786,431 elements on can a range
// of two reach entry 18, and its split leaves 20 ranges pending.
TEST(SortPairedKeys, StackExhaustedOnlyFrom786431Elements) {
    struct Case { int32_t n; int want; };
    const Case cases[] = {{786430, 1}, {786431, 0}};
    for (const Case& c : cases) {
        const Keys in = Balanced_Keys(c.n);
        const Arrangement plain = Sorted(Sort_Paired_Keys_Plain, in);
        const Arrangement fast = Sorted(Sort_Paired_Keys, in);
        EXPECT_EQ(plain.result, c.want) << c.n;
        EXPECT_TRUE(Is_Sorted_Permutation(in, plain, c.want == 1)) << c.n;
        EXPECT_TRUE(Same_Arrangement(fast, plain)) << c.n;
        if (c.want == 1) EXPECT_TRUE(Same_Arrangement(Rule(in), plain)) << c.n;
    }
}

// Smaller balanced arrays never come near the bound.
TEST(SortPairedKeys, BalancedArraysBelowTheBoundAreSorted) {
    for (int32_t n : {2, 3, 47, 48, 95, 1023, 1024, 65535, 100000}) {
        const Keys in = Balanced_Keys(n);
        for (const Form& form : FORMS) {
            const Arrangement a = Sorted(form.sort, in);
            EXPECT_EQ(a.result, 1) << form.name << " " << n;
            EXPECT_TRUE(Is_Sorted_Permutation(in, a)) << form.name << " " << n;
        }
    }
}

}  // namespace
}  // namespace velquist
