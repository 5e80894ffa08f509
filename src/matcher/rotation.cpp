#include "matcher/rotation.h"

#include <cstddef>
#include <cstring>

#include "geometry/direction.h"
#include "kernel/vector_intrinsics.h"

namespace velquist {
namespace {

// The plain forms, the reference of the vector ones; the SSE2 form runs them
// too (the compiler already takes the smoothing four bins at a time).
int Rotation_Peak_Portable(int32_t* histogram, int32_t* circular) {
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

inline void Turn_Minutia(Minutia& m, int r, int32_t u, int32_t w, int32_t cx, int32_t cy) {
    const int32_t dx = m.x - cx, dy = m.y - cy;
    // Turned straight after decoding: |dx|, |dy| < 1024 and |u|, |w| <= 16384,
    // so each sum of products stays below 2^25.
    m.direction = uint8_t(Add_Directions(m.direction, r));
    m.x = cx + Round_Half_Away(dx * u + dy * w, 16384);
    m.y = cy + Round_Half_Away(dy * u - dx * w, 16384);
}

// Entry 240 - r of the tables holds cos r and -sin r, scaled by 16384.
inline int32_t Turn_Cos(int r) { return Cos_Table[DIRECTION_UNITS - r]; }
inline int32_t Turn_Sin(int r) { return Sin_Table[DIRECTION_UNITS - r]; }

void Rotate_Gallery_Portable(GallerySide& gallery, int r) {
    for (int g = 0; g < gallery.pair_count; ++g) {
        MinutiaPair& pair = gallery.records[g];
        pair.line_direction = uint8_t(Add_Directions(pair.line_direction, r));
    }
    const int32_t u = Turn_Cos(r), w = Turn_Sin(r);
    for (int j = 0; j < gallery.minutiae.count; ++j)
        Turn_Minutia(gallery.minutiae.minutiae[j], r, u, w, gallery.centre_x, gallery.centre_y);
}

#if defined(VELQUIST_WIDE_FORMS)
// The vector forms work on the records' bytes: a minutia is 16 bytes (feature
// word, x, y, then kind and direction), a pair 24 with its line direction in
// byte 20.
static_assert(sizeof(Minutia) == 16 && offsetof(Minutia, x) == 4 && offsetof(Minutia, y) == 8 &&
                  offsetof(Minutia, direction) == 13,
              "the minutia layout the vector turn reads");
static_assert(sizeof(MinutiaPair) == 24 && offsetof(MinutiaPair, line_direction) == 20,
              "the pair layout the vector turn reads");
constexpr int PAIR_BYTES = 24;
constexpr int PAIR_DIRECTION_BYTE = 20;
constexpr int MINUTIA_DIRECTION_BYTE = 13;

// Byte k of a run of pairs (or minutiae) is a direction byte.
constexpr bool Pair_Direction_Byte(int k) { return k % PAIR_BYTES == PAIR_DIRECTION_BYTE; }
constexpr bool Minutia_Direction_Byte(int k) { return k % 16 == MINUTIA_DIRECTION_BYTE; }

// Sixteen bins at a time; the 240 bins are fifteen vectors, so the wrap of
// the nine-bin window is the wrap of the vectors.
VELQUIST_AVX512_TARGET int Rotation_Peak_Avx512(int32_t* histogram) {
    constexpr int V = ROTATION_BINS / 16;
    __m512i v[V], s[V];
    for (int i = 0; i < V; ++i) v[i] = _mm512_loadu_si512(histogram + 16 * i);
    for (int i = 0; i < V; ++i) {
        const __m512i prev = v[(i + V - 1) % V], cur = v[i], next = v[(i + 1) % V];
        // alignr(next, cur, k) holds bin d + k, alignr(cur, prev, 16 - k) bin d - k.
        const __m512i t1 = _mm512_add_epi32(_mm512_alignr_epi32(next, cur, 1), _mm512_alignr_epi32(cur, prev, 15));
        const __m512i t2 = _mm512_add_epi32(_mm512_alignr_epi32(next, cur, 2), _mm512_alignr_epi32(cur, prev, 14));
        const __m512i t3 = _mm512_add_epi32(_mm512_alignr_epi32(next, cur, 3), _mm512_alignr_epi32(cur, prev, 13));
        const __m512i t4 = _mm512_add_epi32(_mm512_alignr_epi32(next, cur, 4), _mm512_alignr_epi32(cur, prev, 12));
        __m512i sum = _mm512_add_epi32(_mm512_slli_epi32(cur, 4), _mm512_slli_epi32(t1, 3));
        sum = _mm512_add_epi32(sum, _mm512_add_epi32(_mm512_slli_epi32(t2, 2), _mm512_slli_epi32(t3, 1)));
        s[i] = _mm512_add_epi32(sum, t4);
    }
    __m512i top = s[0];
    for (int i = 0; i < V; ++i) {
        _mm512_storeu_si512(histogram + 16 * i, s[i]);
        top = _mm512_max_epi32(top, s[i]);
    }
    // The first bin holding the maximum; none above 0 leaves bin 0.
    const int32_t best = _mm512_reduce_max_epi32(top);
    if (best <= 0) return 0;
    const __m512i b = _mm512_set1_epi32(best);
    for (int i = 0; i < V; ++i) {
        const __mmask16 at = _mm512_cmpeq_epi32_mask(s[i], b);
        if (at) return 16 * i + int(_tzcnt_u32(at));
    }
    return 0;   // not reached
}

// Eight bins at a time, thirty vectors. The in-lane byte shifts take the
// neighbouring half from a vector of the two halves across the lane border.
VELQUIST_AVX2_TARGET int Rotation_Peak_Avx2(int32_t* histogram) {
    constexpr int V = ROTATION_BINS / 8;
    __m256i v[V], s[V];
    for (int i = 0; i < V; ++i) v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(histogram + 8 * i));
    for (int i = 0; i < V; ++i) {
        const __m256i prev = v[(i + V - 1) % V], cur = v[i], next = v[(i + 1) % V];
        const __m256i up = _mm256_permute2x128_si256(cur, next, 0x21);     // bins d + 4
        const __m256i down = _mm256_permute2x128_si256(prev, cur, 0x21);   // bins d - 4
        const __m256i t1 = _mm256_add_epi32(_mm256_alignr_epi8(up, cur, 4), _mm256_alignr_epi8(cur, down, 12));
        const __m256i t2 = _mm256_add_epi32(_mm256_alignr_epi8(up, cur, 8), _mm256_alignr_epi8(cur, down, 8));
        const __m256i t3 = _mm256_add_epi32(_mm256_alignr_epi8(up, cur, 12), _mm256_alignr_epi8(cur, down, 4));
        const __m256i t4 = _mm256_add_epi32(up, down);
        __m256i sum = _mm256_add_epi32(_mm256_slli_epi32(cur, 4), _mm256_slli_epi32(t1, 3));
        sum = _mm256_add_epi32(sum, _mm256_add_epi32(_mm256_slli_epi32(t2, 2), _mm256_slli_epi32(t3, 1)));
        s[i] = _mm256_add_epi32(sum, t4);
    }
    __m256i top = s[0];
    for (int i = 0; i < V; ++i) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(histogram + 8 * i), s[i]);
        top = _mm256_max_epi32(top, s[i]);
    }
    top = _mm256_max_epi32(top, _mm256_permute2x128_si256(top, top, 0x01));
    top = _mm256_max_epi32(top, _mm256_shuffle_epi32(top, 0x4E));
    top = _mm256_max_epi32(top, _mm256_shuffle_epi32(top, 0xB1));
    const int32_t best = _mm256_cvtsi256_si32(top);
    if (best <= 0) return 0;
    for (int i = 0; i < V; ++i) {
        const unsigned at = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(s[i], top))));
        if (at) return 8 * i + int(_tzcnt_u32(at));
    }
    return 0;   // not reached
}

// Bit k set where byte k of 64 bytes starting at byte `from` of a run is a
// direction byte.
template <bool (*IS_DIRECTION)(int)>
constexpr uint64_t Direction_Bytes(int from) {
    uint64_t mask = 0;
    for (int k = 0; k < 64; ++k) mask |= uint64_t(IS_DIRECTION(from + k)) << k;
    return mask;
}

// A direction d plus r, both below 240, in bytes: d + r when d < 240 - r,
// else d + r - 240, which is d + r + 16 modulo 256. Only the bytes in `at`.
VELQUIST_AVX512_TARGET inline __m512i Add_Direction_Bytes_Avx512(__m512i v, __mmask64 at, __m512i limit,
                                                                    __m512i add, __m512i add_wrapped) {
    const __mmask64 wraps = _mm512_mask_cmpge_epu8_mask(at, v, limit);
    v = _mm512_mask_add_epi8(v, at & ~wraps, v, add);
    return _mm512_mask_add_epi8(v, wraps, v, add_wrapped);
}

VELQUIST_AVX512_TARGET void Rotate_Gallery_Avx512(GallerySide& gallery, int r) {
    const __m512i limit = _mm512_set1_epi8(char(DIRECTION_UNITS - r));
    const __m512i add = _mm512_set1_epi8(char(r));
    const __m512i add_wrapped = _mm512_set1_epi8(char(r + 256 - DIRECTION_UNITS));
    // The pairs' bytes 64 at a time; the direction bytes repeat every three
    // blocks (eight pairs). Only the direction bytes are written.
    constexpr uint64_t pair_bytes[3] = {Direction_Bytes<Pair_Direction_Byte>(0),
                                        Direction_Bytes<Pair_Direction_Byte>(64),
                                        Direction_Bytes<Pair_Direction_Byte>(128)};
    uint8_t* const pairs = reinterpret_cast<uint8_t*>(gallery.records);
    const int pair_total = gallery.pair_count * PAIR_BYTES;
    for (int k = 0, block = 0; k < pair_total; k += 64, block = block == 2 ? 0 : block + 1) {
        const int left = pair_total - k;
        const __mmask64 at = pair_bytes[block] & (left >= 64 ? ~uint64_t(0) : (uint64_t(1) << left) - 1);
        const __m512i v = _mm512_maskz_loadu_epi8(at, pairs + k);
        _mm512_mask_storeu_epi8(pairs + k, at, Add_Direction_Bytes_Avx512(v, at, limit, add, add_wrapped));
    }
    // Four minutiae at a time: dx, dy in dwords 1 and 2 of each, and their
    // swap, give both sums of products in place.
    const int32_t u = Turn_Cos(r), w = Turn_Sin(r);
    const int32_t cx = gallery.centre_x, cy = gallery.centre_y;
    const __m512i centre = _mm512_set4_epi32(0, cy, cx, 0);
    const __m512i cosine = _mm512_set4_epi32(0, u, u, 0);
    const __m512i sine = _mm512_set4_epi32(0, -w, w, 0);
    const __m512i half = _mm512_set1_epi32(8192);
    constexpr __mmask16 xy = 0x6666;
    constexpr uint64_t minutia_bytes = Direction_Bytes<Minutia_Direction_Byte>(0);
    uint8_t* const minutiae = reinterpret_cast<uint8_t*>(gallery.minutiae.minutiae);
    const int count = gallery.minutiae.count;
    for (int j = 0; j < count; j += 4) {
        const int left = count - j;
        const __mmask16 whole = left >= 4 ? __mmask16(0xFFFF) : __mmask16((1u << (4 * left)) - 1);
        uint8_t* const at = minutiae + 16 * j;
        __m512i v = _mm512_maskz_loadu_epi32(whole, at);
        const __m512i d = _mm512_sub_epi32(v, centre);
        const __m512i swapped = _mm512_shuffle_epi32(d, _MM_PERM_DBCA);   // dword 1 <-> dword 2
        const __m512i turned = _mm512_add_epi32(_mm512_mullo_epi32(d, cosine), _mm512_mullo_epi32(swapped, sine));
        // Halves away from zero: the rounded magnitude, its sign put back.
        const __m512i size = _mm512_srli_epi32(_mm512_add_epi32(_mm512_abs_epi32(turned), half), 14);
        const __m512i rounded =
            _mm512_mask_sub_epi32(size, _mm512_cmplt_epi32_mask(turned, _mm512_setzero_si512()),
                                  _mm512_setzero_si512(), size);
        v = _mm512_mask_add_epi32(v, xy, rounded, centre);
        v = Add_Direction_Bytes_Avx512(v, minutia_bytes, limit, add, add_wrapped);
        _mm512_mask_storeu_epi32(at, whole, v);
    }
}

VELQUIST_AVX2_TARGET inline __m256i Add_Direction_Bytes_Avx2(__m256i v, __m256i at, __m256i limit, __m256i add) {
    const __m256i wraps = _mm256_cmpeq_epi8(_mm256_max_epu8(v, limit), v);
    const __m256i step = _mm256_add_epi8(add, _mm256_and_si256(wraps, _mm256_set1_epi8(256 - DIRECTION_UNITS)));
    return _mm256_blendv_epi8(v, _mm256_add_epi8(v, step), at);
}

template <bool (*IS_DIRECTION)(int)>
VELQUIST_AVX2_TARGET inline __m256i Direction_Bytes_Avx2(int from) {
    alignas(32) uint8_t bytes[32];
    for (int k = 0; k < 32; ++k) bytes[k] = IS_DIRECTION(from + k) ? 0xFF : 0;
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

VELQUIST_AVX2_TARGET void Rotate_Gallery_Avx2(GallerySide& gallery, int r) {
    const __m256i limit = _mm256_set1_epi8(char(DIRECTION_UNITS - r));
    const __m256i add = _mm256_set1_epi8(char(r));
    // Four pairs (three blocks of 32 bytes) at a time, the last ones alone.
    const __m256i pair_bytes[3] = {Direction_Bytes_Avx2<Pair_Direction_Byte>(0),
                                   Direction_Bytes_Avx2<Pair_Direction_Byte>(32),
                                   Direction_Bytes_Avx2<Pair_Direction_Byte>(64)};
    uint8_t* const pairs = reinterpret_cast<uint8_t*>(gallery.records);
    int g = 0;
    for (; g + 4 <= gallery.pair_count; g += 4) {
        for (int b = 0; b < 3; ++b) {
            __m256i* const at = reinterpret_cast<__m256i*>(pairs + g * PAIR_BYTES + 32 * b);
            _mm256_storeu_si256(at, Add_Direction_Bytes_Avx2(_mm256_loadu_si256(at), pair_bytes[b], limit, add));
        }
    }
    for (; g < gallery.pair_count; ++g) {
        MinutiaPair& pair = gallery.records[g];
        pair.line_direction = uint8_t(Add_Directions(pair.line_direction, r));
    }
    // Two minutiae at a time, as the AVX-512 form; the sign put back by
    // sign_epi32 (a zero sum rounds to zero either way).
    const int32_t u = Turn_Cos(r), w = Turn_Sin(r);
    const int32_t cx = gallery.centre_x, cy = gallery.centre_y;
    const __m256i centre = _mm256_setr_epi32(0, cx, cy, 0, 0, cx, cy, 0);
    const __m256i cosine = _mm256_setr_epi32(0, u, u, 0, 0, u, u, 0);
    const __m256i sine = _mm256_setr_epi32(0, w, -w, 0, 0, w, -w, 0);
    const __m256i half = _mm256_set1_epi32(8192);
    const __m256i minutia_bytes = Direction_Bytes_Avx2<Minutia_Direction_Byte>(0);
    const __m256i both = _mm256_set1_epi32(-1), first = _mm256_setr_epi32(-1, -1, -1, -1, 0, 0, 0, 0);
    const int count = gallery.minutiae.count;
    for (int j = 0; j < count; j += 2) {
        const __m256i whole = count - j >= 2 ? both : first;
        int* const at = reinterpret_cast<int*>(gallery.minutiae.minutiae + j);
        __m256i v = _mm256_maskload_epi32(at, whole);
        const __m256i d = _mm256_sub_epi32(v, centre);
        const __m256i swapped = _mm256_shuffle_epi32(d, 0xD8);   // dword 1 <-> dword 2
        const __m256i turned =
            _mm256_add_epi32(_mm256_mullo_epi32(d, cosine), _mm256_mullo_epi32(swapped, sine));
        const __m256i size = _mm256_srli_epi32(_mm256_add_epi32(_mm256_abs_epi32(turned), half), 14);
        const __m256i moved = _mm256_add_epi32(_mm256_sign_epi32(size, turned), centre);
        v = _mm256_blend_epi32(v, moved, 0x66);
        _mm256_maskstore_epi32(at, whole, Add_Direction_Bytes_Avx2(v, minutia_bytes, limit, add));
    }
}
#endif

}  // namespace

int Rotation_Peak(int32_t* histogram, int32_t* circular) {
    switch (Kernel_Form()) {
#if defined(VELQUIST_WIDE_FORMS)
        case KERNEL_AVX512: return Rotation_Peak_Avx512(histogram);
        case KERNEL_AVX2: return Rotation_Peak_Avx2(histogram);
#endif
        default: return Rotation_Peak_Portable(histogram, circular);
    }
}

void Rotate_Gallery(GallerySide& gallery, int r) {
    if (r == 0) return;
    switch (Kernel_Form()) {
#if defined(VELQUIST_WIDE_FORMS)
        case KERNEL_AVX512: return Rotate_Gallery_Avx512(gallery, r);
        case KERNEL_AVX2: return Rotate_Gallery_Avx2(gallery, r);
#endif
        default: return Rotate_Gallery_Portable(gallery, r);
    }
}

}  // namespace velquist
