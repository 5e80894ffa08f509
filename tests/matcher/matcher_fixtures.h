// Fixtures shared by the tests of the matcher's stages: feature words,
// readable minutia sets, and comparison state built by hand. Every expected
// value in those tests is worked out by hand from the matcher's rules (or by
// a plain recomputation written in the test), never read back from the code
// under test.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "matcher/match.h"
#include "tests/record_builder.h"

namespace velquist {
namespace test {

// A feature word from its halves: feature_hi in bits 6-11, feature_lo in 0-5.
constexpr uint32_t F(uint32_t hi, uint32_t lo) { return hi << 6 | lo; }

// GoogleTest's seed of this run, so that a failure with generated inputs replays.
uint64_t Test_Seed();

// Four minutiae at the corners of the coordinate range: more than 200 apart
// on an axis from each other and from anything inside 0..500, so they never
// form a pair. They bring small fixtures up to the six minutiae of a record.
extern const std::vector<M> CORNERS;

std::vector<M> With_Corners(std::vector<M> minutiae);

// 60 minutiae on a 15 x 4 grid, 70 apart along x and 150 along y. Neighbours
// of a minutia: two each way along its row (70, 140), the one above and below
// (150) and the four diagonals (165); the next ones are 205 or more away. So
// no minutia has more than 10 neighbours, nothing is pruned, and the grid
// holds 237 pairs, more than the 200 that are kept. Every minutia has its own
// feature_lo, so a pair weighs 1156 only against the same two minutiae.
std::vector<M> Grid_Minutiae(int y0 = -250);

// Hand-built comparison state: probe and gallery records given by their
// lengths and angles, with endpoints chosen from small minutia sets.
struct PairShape {
    int a, b;              // endpoint positions in the minutia set
    int length;
    int angle_a, angle_b;
    int line = 0;
};

MinutiaPair Pair_Record(const MinutiaSet& set, const PairShape& p);

// The same two minutiae seen from end_b.
MinutiaPair Reversed(const MinutiaPair& r);

// Probe records at 2s (as given) and 2s + 1 (reversed), then indexed.
void Set_Probe(MatcherState& st, const std::vector<M>& minutiae, const std::vector<PairShape>& pairs);

void Set_Gallery(MatcherState& st, const std::vector<M>& minutiae, const std::vector<PairShape>& pairs);

std::unique_ptr<MatcherTables> New_Tables();

// Correspondences with given endpoint shifts, for the translation and the
// score. Gallery ends of correspondence c at (100, 100) and (140, 100);
// probe ends shifted from them by (ax, ay) and (bx, by).
struct EndShifts {
    int probe_line, gallery_line;
    int ax, ay, bx, by;
    int weight;
};

// Correspondences of the same shape share one probe and one gallery record,
// so that up to 200 of them fit in minutia sets of 60.
void Set_Correspondences(MatcherState& st, const std::vector<EndShifts>& items);

}  // namespace test
}  // namespace velquist
