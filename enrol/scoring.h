// Until the dedupe reaches the scores through velquist_enrol.h: the raw
// scores' header kept under its old path (they live in src/parallel).
#pragma once

#include "parallel/scoring.h"
