// The vector intrinsics of the loops' forms, where the build carries them
// (kernel_form.h). GCC 12 warns of the undefined lanes that its own AVX-512
// intrinsics start from (its bug 105593); the warning says nothing of the
// code that includes this, so it is silenced there.
#pragma once

#include "kernel/kernel_form.h"

#if defined(VELQUIST_SSE2_FORM) || defined(VELQUIST_WIDE_FORMS)
#include <immintrin.h>
#endif
#if defined(VELQUIST_WIDE_FORMS) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
