#include "matcher/pair_correspondence.h"

#include <cstring>

#include "geometry/direction.h"

namespace velquist {
namespace {

constexpr int32_t LENGTH_TOLERANCE = 12;
constexpr int ANGLE_TOLERANCE = PAIR_ANGLE_TOLERANCE;   // the buckets are built for it
constexpr int32_t BASE_WEIGHT = 963;
constexpr int32_t LENGTH_PENALTY = 44;   // per unit of length difference
constexpr int32_t ANGLE_PENALTY = 30;    // per unit of angle difference
constexpr int32_t WEIGHT_FLOOR = 165;    // a weight must exceed it
// Kind factors over 1024, rounded to nearest: about +20 % and -17 %.
constexpr int32_t KIND_SCALE = 1024;
constexpr int32_t BOTH_KINDS_EQUAL = 1229;
constexpr int32_t BOTH_KINDS_DIFFERENT = 853;
// Feature halves: the low halves may differ by at most 15 each, each unit
// costing 1/32 of the weight; the high halves by at most 31 each and 39
// together, each unit costing 1/40.
constexpr uint32_t LOW_HALF_LIMIT = 16;
constexpr int32_t LOW_HALF_SCALE = 32;
constexpr uint32_t HIGH_HALF_LIMIT = 32;
constexpr uint32_t HIGH_HALVES_LIMIT = 40;
constexpr int32_t HIGH_HALF_SCALE = 40;

constexpr int32_t Abs_Difference(int32_t a, int32_t b) { return a > b ? a - b : b - a; }

// The gallery pair's fields that every candidate is weighed against.
struct GalleryFields {
    int32_t length, angle_a, angle_b, kind_a, kind_b, lo_a, lo_b, hi_a, hi_b;
};

GalleryFields Fields_Of(const MinutiaPair& g) {
    return GalleryFields{g.length, g.angle_a, g.angle_b, g.end_a->kind, g.end_b->kind,
                         int32_t(Feature_Lo(*g.end_a)), int32_t(Feature_Lo(*g.end_b)),
                         int32_t(Feature_Hi(*g.end_a)), int32_t(Feature_Hi(*g.end_b))};
}

// Steps after the length and angle tests: weight, kinds, feature halves.
// Returns 0 when the candidate is passed over. The tests of the feature
// halves are combined into one outcome and the kind factor is chosen without
// a branch: few candidates get this far, and their outcomes are close to
// random.
inline int32_t Finish_Weight(const ProbeEntry& p, const GalleryFields& g, int32_t dd, int32_t da, int32_t db) {
    int32_t w = BASE_WEIGHT - LENGTH_PENALTY * dd - ANGLE_PENALTY * (da + db);
    const int32_t va = Abs_Difference(p.lo_a, g.lo_a), vb = Abs_Difference(p.lo_b, g.lo_b);
    const int32_t ua = Abs_Difference(p.hi_a, g.hi_a), ub = Abs_Difference(p.hi_b, g.hi_b);
    const bool passes = (w > WEIGHT_FLOOR) & (va < int32_t(LOW_HALF_LIMIT)) & (vb < int32_t(LOW_HALF_LIMIT)) &
                        (ua < int32_t(HIGH_HALF_LIMIT)) & (ub < int32_t(HIGH_HALF_LIMIT)) &
                        (ua + ub < int32_t(HIGH_HALVES_LIMIT));
    if (!passes) return 0;   // w is now odd and in 173..963

    const bool kind_a = p.kind_a == g.kind_a, kind_b = p.kind_b == g.kind_b;
    static constexpr int32_t KIND_FACTOR[3] = {BOTH_KINDS_DIFFERENT, KIND_SCALE, BOTH_KINDS_EQUAL};
    w = (w * KIND_FACTOR[int(kind_a) + int(kind_b)] + KIND_SCALE / 2) / KIND_SCALE;   // one equal: w stays
    w = (LOW_HALF_SCALE - va - vb) * w / LOW_HALF_SCALE;
    return (HIGH_HALF_SCALE - ua - ub) * w / HIGH_HALF_SCALE;
}

// Direction_Distance(a, b) of two directions 0..239 by their difference.
struct DistanceTable {
    uint8_t by_difference[2 * DIRECTION_UNITS - 1];   // index a - b + 239
};
constexpr DistanceTable Make_Distance_Table() {
    DistanceTable t{};
    for (int d = -(DIRECTION_UNITS - 1); d < DIRECTION_UNITS; ++d)
        t.by_difference[d + DIRECTION_UNITS - 1] = uint8_t(Direction_Distance(d < 0 ? 0 : d, d < 0 ? -d : 0));
    return t;
}
constexpr DistanceTable DISTANCE = Make_Distance_Table();
inline int32_t Angle_Distance(int a, int b) { return DISTANCE.by_difference[a - b + DIRECTION_UNITS - 1]; }

}  // namespace

void Match_Pairs(const PreparedProbe& probe, const GallerySide& gallery, PairMatchList& matches,
                 int32_t* rotation_histogram, PairMatchScratch& s) {
    const int G = gallery.pair_count;
    const int P = probe.record_count;
    for (int p = 0; p < P; ++p) { s.probe_weight[p] = 0; s.probe_partner[p] = -1; }

    const ProbePairIndex& index = probe.index;
    for (int g = 0; g < G; ++g) {
        const MinutiaPair& gp = gallery.records[g];
        const GalleryFields fields = Fields_Of(gp);
        const int bucket = Pair_Bucket(Sector_Table[gp.angle_a], Sector_Table[gp.angle_b]);
        const int32_t longest = gp.length + LENGTH_TOLERANCE;
        const int32_t shortest = gp.length - LENGTH_TOLERANCE;   // 3 or more
        // Entries before the step of `shortest` are all too short; the walk
        // stops at the first entry too long, as every later one is at least
        // as long.
        const ProbeEntry* entry = index.packed + index.step_start[bucket][shortest >> LENGTH_STEP_SHIFT];
        const ProbeEntry* const end = index.packed + index.bucket_start[bucket] + index.bucket_size[bucket];
        int32_t best_weight = 0, best_partner = -1;
        // First the entries within the length and angle tolerances, listed
        // without a branch on the outcome (about one in four passes, at
        // random); then their weights.
        uint16_t* const within = s.candidates;
        int count = 0;
        for (; entry != end; ++entry) {
            const int32_t length = entry->length;
            if (length > longest) break;   // every later entry is at least as long
            const int32_t da = Angle_Distance(entry->angle_a, fields.angle_a);
            const int32_t db = Angle_Distance(entry->angle_b, fields.angle_b);
            within[count] = uint16_t(entry - index.packed);
            count += ((length - shortest) | (ANGLE_TOLERANCE - da) | (ANGLE_TOLERANCE - db)) >= 0;
        }
        for (int c = 0; c < count; ++c) {
            const ProbeEntry& candidate = index.packed[within[c]];
            const int32_t da = Angle_Distance(candidate.angle_a, fields.angle_a);
            const int32_t db = Angle_Distance(candidate.angle_b, fields.angle_b);
            const int32_t w = Finish_Weight(candidate, fields, Abs_Difference(candidate.length, fields.length), da, db);
            if (w == 0) continue;
            // Ties: strict comparisons keep the first candidate met: the
            // earliest record in bucket order, the lowest gallery pair.
            const int p = candidate.record;
            if (w > best_weight) { best_weight = w; best_partner = p; }
            if (w > s.probe_weight[p]) { s.probe_weight[p] = w; s.probe_partner[p] = g; }
        }
        s.gallery_weight[g] = best_weight;
        s.gallery_partner[g] = best_partner;
    }

    // Twin filter: at most one orientation of each probe pair keeps a
    // partner; on a tie the record at 2s.
    for (int r = 0; r < P; r += 2) {
        if (s.probe_weight[r] < s.probe_weight[r + 1]) s.probe_partner[r] = -1;
        else                                           s.probe_partner[r + 1] = -1;
    }

    std::memset(rotation_histogram, 0, ROTATION_BINS * sizeof(int32_t));
    matches.count = 0;
    for (int g = 0; g < G; ++g) {
        const int p = s.gallery_partner[g];
        if (p < 0 || s.probe_partner[p] != g) continue;   // mutual bests only
        const MinutiaPair& pp = probe.records[p];
        const MinutiaPair& gp = gallery.records[g];
        const int32_t w = s.probe_weight[p];
        matches.matches[matches.count++] = PairMatch{&pp, &gp, w};
        rotation_histogram[Direction_Difference(pp.end_a->direction, gp.end_a->direction)] += w;
        rotation_histogram[Direction_Difference(pp.end_b->direction, gp.end_b->direction)] += w;
    }
}

}  // namespace velquist
