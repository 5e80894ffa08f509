#include "prescreen/local_descriptors.h"

#include <cassert>
#include <cstring>

#include "geometry/direction.h"
#include "template/decode.h"

namespace velquist {
namespace {

constexpr int32_t MIN_NEIGHBOUR_SQUARED = 400;     // distance 20
constexpr int32_t MAX_NEIGHBOUR_SQUARED = 19600;   // distance 140
constexpr int32_t MIN_NEIGHBOUR_DISTANCE = 20;
constexpr int CODE_STEP = 8;                       // direction units or distance units per code
constexpr int NEIGHBOUR_SECTORS = 4;
constexpr int MAX_BEARING_VALUE = 119;             // keeps the bearing code at 14 or below

// Sector of a neighbour's bearing rel (0..239) from the minutia's direction:
// 0 for 211..239 and 0..30, 1 for 31..90, 2 for 91..150, 3 for 151..210.
constexpr int Bearing_Sector(int rel) {
    if (rel <= 30 || rel >= 211) return 0;
    if (rel <= 90) return 1;
    if (rel <= 150) return 2;
    return 3;
}

// Bearing value of a neighbour in a slot: rel measured from the boundary
// 60 x slot - 30 (mod 240) that opens the slot's own sector, 1..60 for the
// slot's own sector and 61..120 for the next one, 120 lowered to 119.
constexpr int Bearing_Value(int slot, int rel) {
    int v = 0;
    if (slot == 0)      v = rel <= 120 ? rel + 30 : rel - 210;
    else if (slot == 1) v = rel - 30;
    else                v = rel - 90;
    return v > MAX_BEARING_VALUE ? MAX_BEARING_VALUE : v;
}

static_assert(Bearing_Sector(30) == 0 && Bearing_Sector(31) == 1 && Bearing_Sector(210) == 3 &&
              Bearing_Sector(211) == 0);
static_assert(Bearing_Value(0, 211) == 1 && Bearing_Value(0, 30) == 60 && Bearing_Value(0, 90) == 119);

// Distance and direction of every neighbouring pair, zero for the others.
// Each pair is measured once, for i < j, and mirrored.
void Fill_Neighbour_Tables(const MinutiaSet& set, DescriptorScratch& scratch) {
    std::memset(scratch.distance, 0, sizeof scratch.distance);
    std::memset(scratch.direction, 0, sizeof scratch.direction);
    const int n = set.count;
    for (int i = 0; i < n; ++i) {
        const Minutia& a = set.minutiae[i];
        for (int j = i + 1; j < n; ++j) {
            const Minutia& b = set.minutiae[j];
            const int32_t dx = b.x - a.x, dy = b.y - a.y;   // |dx|, |dy| <= 1023
            const int32_t q = dx * dx + dy * dy;            // < 2^21
            // Invariant: the range is tested before the root, so every root taken is 20..140.
            if (q < MIN_NEIGHBOUR_SQUARED || q > MAX_NEIGHBOUR_SQUARED) continue;
            const int32_t d = Integer_Sqrt(q);
            const int32_t forward = Vector_Direction(dx, dy);
            scratch.distance[i][j] = d;
            scratch.distance[j][i] = d;
            scratch.direction[i][j] = forward;
            scratch.direction[j][i] = Opposite_Direction(forward);
        }
    }
}

// Visiting order: minutia positions by ascending squared distance from the
// centre of the bounding box. The keys are sorted with the positions as
// companions; equal keys stay in the order that the sort leaves them.
void Order_From_Centre(const MinutiaSet& set, DescriptorScratch& scratch) {
    const int n = set.count;
    int32_t cx = 0, cy = 0;
    Bounding_Box_Centre(set, &cx, &cy);   // a decoded set has 6 minutiae or more
    for (int k = 0; k < n; ++k) {
        const int32_t dx = cx - set.minutiae[k].x, dy = cy - set.minutiae[k].y;
        scratch.keys[k] = dx * dx + dy * dy;
        scratch.order[k] = k;
    }
    // With at most 60 keys the 20-range stack is never exhausted.
    const int sorted = Sort_Paired_Keys(scratch.keys, scratch.order, n, scratch.stack);
    assert(sorted == 1);
    (void)sorted;
}

// Describes minutia m by its nearest neighbours in three of the four sectors
// around its direction. Returns false, writing nothing, when fewer than three
// sectors hold a neighbour.
bool Describe_Minutia(const MinutiaSet& set, const DescriptorScratch& scratch, int m,
                      LocalDescriptor& out) {
    const int n = set.count;
    const int dm = set.minutiae[m].direction;
    int nearest[NEIGHBOUR_SECTORS] = {0, 0, 0, 0};
    int32_t nearest_distance[NEIGHBOUR_SECTORS] = {0, 0, 0, 0};   // 0: the sector is empty

    // Ties: strictly smaller replaces, so among equally near candidates of a
    // sector the lowest position wins.
    for (int s = 0; s < n; ++s) {
        const int32_t d = scratch.distance[m][s];
        if (d == 0) continue;   // not a neighbour (the minutia itself included)
        const int sector = Bearing_Sector(Direction_Difference(scratch.direction[m][s], dm));
        if (nearest_distance[sector] == 0 || d < nearest_distance[sector]) {
            nearest[sector] = s;
            nearest_distance[sector] = d;
        }
    }

    int filled = 0;
    for (int sector = 0; sector < NEIGHBOUR_SECTORS; ++sector) filled += nearest_distance[sector] != 0;
    if (filled <= 2) return false;

    int dropped = -1;   // none when exactly three sectors are filled
    if (filled == NEIGHBOUR_SECTORS) {
        // Ties: strictly greater replaces, so the lowest-numbered of the
        // sectors sharing the largest distance is dropped.
        dropped = 0;
        for (int sector = 1; sector < NEIGHBOUR_SECTORS; ++sector)
            if (nearest_distance[sector] > nearest_distance[dropped]) dropped = sector;
    }

    // Invariant: the kept sectors fill slots 0, 1, 2 in ascending sector
    // number, so slot k holds sector k or k + 1.
    int slot = 0;
    for (int sector = 0; sector < NEIGHBOUR_SECTORS; ++sector) {
        if (nearest_distance[sector] == 0 || sector == dropped) continue;
        const int s = nearest[sector];
        const int a = scratch.direction[m][s];
        const int rel = Direction_Difference(a, dm);
        const int v = Bearing_Value(slot, rel);
        assert(v >= 1 && v <= MAX_BEARING_VALUE);
        out.neighbour_direction[slot] = uint8_t(Direction_Difference(set.minutiae[s].direction, a) / CODE_STEP);
        out.neighbour_bearing[slot] = uint8_t(v / CODE_STEP);
        out.neighbour_distance[slot] = uint8_t((nearest_distance[sector] - MIN_NEIGHBOUR_DISTANCE) / CODE_STEP);
        ++slot;
    }
    assert(slot == DESCRIPTOR_SLOTS);
    out.minutia_index = uint8_t(m);
    out.minutia_direction = uint8_t(dm);
    return true;
}

}  // namespace

int Build_Local_Descriptors(DescriptorList& list, const TemplateRecord& probe, DescriptorScratch& scratch) {
    std::memset(&list, 0, sizeof list);
    MinutiaSet& set = scratch.probe;
    // The decoder rejects directions of 240 or more, so every code below stays in range.
    if (Decode_Template(probe, set) != 0) return 1;

    Fill_Neighbour_Tables(set, scratch);
    Order_From_Centre(set, scratch);

    int32_t count = 0;
    // Cap: 30 descriptors; the minutiae after the 30th described one in
    // visiting order are not looked at.
    for (int t = 0; t < set.count && count < MAX_DESCRIPTORS; ++t) {
        if (Describe_Minutia(set, scratch, scratch.order[t], list.descriptors[count])) ++count;
    }
    list.count = count;
    return 0;
}

}  // namespace velquist
