// Rotation estimate and alignment: the smoothed peak of the rotation votes,
// and the turn of the gallery side about its bounding-box centre.
#pragma once

#include <cstdint>

#include "matcher/pair_correspondence.h"

namespace velquist {

constexpr int ROTATION_WINDOW_HALF = 4;   // kernel 1, 2, 4, 8, 16, 8, 4, 2, 1
constexpr int ROTATION_CIRCULAR_BINS = ROTATION_BINS + 2 * ROTATION_WINDOW_HALF;   // 248

// Smooths the 240 bins in place (sums not divided) and returns the lowest bin
// holding the maximum, 0 for an empty histogram. circular is scratch of 248.
int Rotation_Peak(int32_t* histogram, int32_t* circular);

// Turns every gallery minutia (direction and position about the centre) and
// the line direction of every gallery record by r, 0..239.
void Rotate_Gallery(GallerySide& gallery, int r);

}  // namespace velquist
