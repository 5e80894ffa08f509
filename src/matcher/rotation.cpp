#include "matcher/rotation.h"

#include <cstring>

#include "geometry/direction.h"

namespace velquist {

int Rotation_Peak(int32_t* histogram, int32_t* circular) {
    // circular: bins 236..239, then 0..239, then 0..3, so that every nine-bin
    // window is one run; bin d sits at circular[d + 4].
    constexpr int H = ROTATION_WINDOW_HALF;
    std::memcpy(circular, histogram + ROTATION_BINS - H, H * sizeof(int32_t));
    std::memcpy(circular + H, histogram, ROTATION_BINS * sizeof(int32_t));
    std::memcpy(circular + H + ROTATION_BINS, histogram, H * sizeof(int32_t));

    // The smoothing first, bins independent of each other (the compiler may
    // take several at once), then the peak.
    for (int d = 0; d < ROTATION_BINS; ++d) {
        const int32_t* h = circular + d;   // h[4] is bin d
        histogram[d] = h[0] + 2 * h[1] + 4 * h[2] + 8 * h[3] + 16 * h[4] + 8 * h[5] + 4 * h[6] + 2 * h[7] + h[8];
    }
    // Ties: strictly greater replaces, so the lowest bin reaching the maximum wins.
    int32_t best = 0;
    int best_bin = 0;
    for (int d = 0; d < ROTATION_BINS; ++d) {
        if (histogram[d] > best) { best = histogram[d]; best_bin = d; }
    }
    return best_bin;
}

void Rotate_Gallery(GallerySide& gallery, int r) {
    if (r == 0) return;
    for (int g = 0; g < gallery.pair_count; ++g) {
        MinutiaPair& pair = gallery.records[g];
        pair.line_direction = uint8_t(Add_Directions(pair.line_direction, r));
    }
    // Entry 240 - r holds cos r and -sin r, scaled by 16384.
    const int32_t u = Cos_Table[DIRECTION_UNITS - r];
    const int32_t w = Sin_Table[DIRECTION_UNITS - r];
    const int32_t cx = gallery.centre_x, cy = gallery.centre_y;
    for (int j = 0; j < gallery.minutiae.count; ++j) {
        Minutia& m = gallery.minutiae.minutiae[j];
        const int32_t dx = m.x - cx, dy = m.y - cy;
        // Turned straight after decoding: |dx|, |dy| < 1024 and |u|, |w| <= 16384,
        // so each sum of products stays below 2^25.
        m.direction = uint8_t(Add_Directions(m.direction, r));
        m.x = cx + Round_Half_Away(dx * u + dy * w, 16384);
        m.y = cy + Round_Half_Away(dy * u - dx * w, 16384);
    }
}

}  // namespace velquist
