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

constexpr uint32_t Abs_Difference(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Steps after the length and angle tests: weight, kinds, feature halves.
// Returns 0 when the candidate is passed over.
inline int32_t Finish_Weight(const MinutiaPair& p, const MinutiaPair& g, int32_t dd, int da, int db) {
    int32_t w = BASE_WEIGHT - LENGTH_PENALTY * dd - ANGLE_PENALTY * (da + db);
    if (w <= WEIGHT_FLOOR) return 0;   // w is now odd and in 173..963

    const bool kind_a = p.end_a->kind == g.end_a->kind;
    const bool kind_b = p.end_b->kind == g.end_b->kind;
    if (kind_a && kind_b)        w = (w * BOTH_KINDS_EQUAL + KIND_SCALE / 2) / KIND_SCALE;
    else if (!kind_a && !kind_b) w = (w * BOTH_KINDS_DIFFERENT + KIND_SCALE / 2) / KIND_SCALE;

    const uint32_t va = Abs_Difference(Feature_Lo(*p.end_a), Feature_Lo(*g.end_a));
    const uint32_t vb = Abs_Difference(Feature_Lo(*p.end_b), Feature_Lo(*g.end_b));
    if (va >= LOW_HALF_LIMIT || vb >= LOW_HALF_LIMIT) return 0;
    w = int32_t(LOW_HALF_SCALE - va - vb) * w / LOW_HALF_SCALE;

    const uint32_t ua = Abs_Difference(Feature_Hi(*p.end_a), Feature_Hi(*g.end_a));
    const uint32_t ub = Abs_Difference(Feature_Hi(*p.end_b), Feature_Hi(*g.end_b));
    if (ua >= HIGH_HALF_LIMIT || ub >= HIGH_HALF_LIMIT || ua + ub >= HIGH_HALVES_LIMIT) return 0;
    return int32_t(HIGH_HALF_SCALE - ua - ub) * w / HIGH_HALF_SCALE;
}

}  // namespace

void Match_Pairs(const PreparedProbe& probe, const GallerySide& gallery, PairMatchList& matches,
                 int32_t* rotation_histogram, PairMatchScratch& s) {
    const int G = gallery.pair_count;
    const int P = probe.record_count;
    for (int g = 0; g < G; ++g) { s.gallery_weight[g] = 0; s.gallery_partner[g] = -1; }
    for (int p = 0; p < P; ++p) { s.probe_weight[p] = 0; s.probe_partner[p] = -1; }

    const ProbePairIndex& index = probe.index;
    for (int g = 0; g < G; ++g) {
        const MinutiaPair& gp = gallery.records[g];
        const int bucket = Pair_Bucket(Sector_Table[gp.angle_a], Sector_Table[gp.angle_b]);
        const uint16_t* entry = index.entries + index.bucket_start[bucket];
        const uint16_t* const end = entry + index.bucket_size[bucket];
        const int32_t longest = gp.length + LENGTH_TOLERANCE;
        const int32_t shortest = gp.length - LENGTH_TOLERANCE;
        for (; entry != end; ++entry) {
            const int p = *entry;
            const MinutiaPair& pp = probe.records[p];
            if (pp.length > longest) break;   // every later entry is at least as long
            if (pp.length < shortest) continue;
            const int da = Direction_Distance(gp.angle_a, pp.angle_a);
            if (da > ANGLE_TOLERANCE) continue;
            const int db = Direction_Distance(gp.angle_b, pp.angle_b);
            if (db > ANGLE_TOLERANCE) continue;
            const int32_t dd = pp.length > gp.length ? pp.length - gp.length : gp.length - pp.length;
            const int32_t w = Finish_Weight(pp, gp, dd, da, db);
            if (w == 0) continue;
            // Ties: strict comparisons keep the first candidate met: the
            // earliest record in bucket order, the lowest gallery pair.
            if (w > s.gallery_weight[g]) { s.gallery_weight[g] = w; s.gallery_partner[g] = p; }
            if (w > s.probe_weight[p])   { s.probe_weight[p] = w;   s.probe_partner[p] = g; }
        }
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
