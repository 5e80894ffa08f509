/*
 * Builds minutia sets and fills comparison state by hand, so that one matcher stage can be tested
 * without running those before it. The setters first store the minutiae in the state and then make
 * records whose ends point into that stored set, so the order matters and a filled state must stay
 * where it is. Pair lengths and angles are taken as given, not worked out from the coordinates.
 */
#include "tests/matcher/matcher_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace velquist {
namespace test {

uint64_t Test_Seed() { return uint64_t(testing::UnitTest::GetInstance()->random_seed()); }

const std::vector<M> CORNERS = {{-256, -256, 0, 1}, {767, -256, 0, 1}, {-256, 767, 0, 1}, {767, 767, 0, 1}};

std::vector<M> With_Corners(std::vector<M> minutiae) {
    // Appended last, so the given minutiae keep their positions.
    minutiae.insert(minutiae.end(), CORNERS.begin(), CORNERS.end());
    return minutiae;
}

std::vector<M> Grid_Minutiae(int y0) {
    std::vector<M> out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 15; ++c) {
            const int j = 15 * r + c;
            out.push_back({-250 + 70 * c, y0 + 150 * r, (37 * j) % 240, 1 + j % 2, F(uint32_t(7 * j % 64), uint32_t(j))});
        }
    }
    return out;
}

MinutiaPair Pair_Record(const MinutiaSet& set, const PairShape& p) {
    return MinutiaPair{&set.minutiae[p.a], &set.minutiae[p.b], p.length,
                       uint8_t(p.line), uint8_t(p.angle_a), uint8_t(p.angle_b)};
}

MinutiaPair Reversed(const MinutiaPair& r) {
    // Half a turn is 120 of 240 units, and the result stays in 0..239: 30 becomes 150, and 150
    // becomes 30.
    return MinutiaPair{r.end_b, r.end_a, r.length, uint8_t(r.line_direction < 120 ? r.line_direction + 120
                                                                                 : r.line_direction - 120),
                       r.angle_b, r.angle_a};
}

void Set_Probe(MatcherState& st, const std::vector<M>& minutiae, const std::vector<PairShape>& pairs) {
    st.probe.minutiae = Set(minutiae);
    for (size_t s = 0; s < pairs.size(); ++s) {
        st.probe.records[2 * s] = Pair_Record(st.probe.minutiae, pairs[s]);
        st.probe.records[2 * s + 1] = Reversed(st.probe.records[2 * s]);
    }
    st.probe.record_count = int32_t(2 * pairs.size());
    // Comes last, as the index is built from the records and their count.
    Index_Probe_Pairs(st.probe);
}

void Set_Gallery(MatcherState& st, const std::vector<M>& minutiae, const std::vector<PairShape>& pairs) {
    st.gallery.minutiae = Set(minutiae);
    for (size_t g = 0; g < pairs.size(); ++g) st.gallery.records[g] = Pair_Record(st.gallery.minutiae, pairs[g]);
    st.gallery.pair_count = int32_t(pairs.size());
}

std::unique_ptr<MatcherTables> New_Tables() { return std::make_unique<MatcherTables>(); }

// Fills only the minutiae, the records and the matches; the record counts, the probe index and the
// consistent entries are left to the caller.
void Set_Correspondences(MatcherState& st, const std::vector<EndShifts>& items) {
    std::vector<std::array<int, 6>> shapes;
    std::vector<size_t> shape_of;
    for (const EndShifts& s : items) {
        // The weight is not part of the key, so entries that differ only in weight share their
        // records.
        const std::array<int, 6> key = {s.probe_line, s.gallery_line, s.ax, s.ay, s.bx, s.by};
        const auto it = std::find(shapes.begin(), shapes.end(), key);
        // For a new shape, find returns the end, which is the position the shape gets when it is
        // pushed next.
        shape_of.push_back(size_t(it - shapes.begin()));
        if (it == shapes.end()) shapes.push_back(key);
    }
    // Each shape takes two minutiae a side, so 30 shapes fill a set of 60. A failed check returns
    // with the state untouched, but the calling test runs on.
    ASSERT_LE(shapes.size(), 30u);
    ASSERT_LE(items.size(), 200u);
    std::vector<M> probe, gallery;
    for (const auto& k : shapes) {
        gallery.push_back({100, 100, 0, 1});
        gallery.push_back({140, 100, 0, 1});
        probe.push_back({100 + k[2], 100 + k[3], 0, 1});
        probe.push_back({140 + k[4], 100 + k[5], 0, 1});
    }
    st.probe.minutiae = Set(probe);
    st.gallery.minutiae = Set(gallery);
    for (size_t q = 0; q < shapes.size(); ++q) {
        st.probe.records[q] = MinutiaPair{&st.probe.minutiae.minutiae[2 * q], &st.probe.minutiae.minutiae[2 * q + 1],
                                          40, uint8_t(shapes[q][0]), 0, 0};
        st.gallery.records[q] = MinutiaPair{&st.gallery.minutiae.minutiae[2 * q],
                                            &st.gallery.minutiae.minutiae[2 * q + 1], 40, uint8_t(shapes[q][1]), 0, 0};
    }
    for (size_t c = 0; c < items.size(); ++c)
        st.matches.matches[c] = PairMatch{&st.probe.records[shape_of[c]], &st.gallery.records[shape_of[c]], items[c].weight};
    st.matches.count = int32_t(items.size());
}

}  // namespace test
}  // namespace velquist
