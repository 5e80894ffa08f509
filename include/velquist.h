/*
 * velquist.h: duplicate search over fingerprint minutiae templates.
 *
 * One call answers: which stored templates of a gallery (1 to 100,000
 * records) are duplicates of a probe template at a chosen security level?
 * The library keeps no state between calls, needs no set-up, and may be
 * called from many threads at once, each call with its own arguments.
 *
 * Usable from C and C++.
 */
#ifndef VELQUIST_H
#define VELQUIST_H

#include <stdint.h>

/* Calling convention and export. On 32-bit Windows the function is
 * __stdcall (the callee removes its 24 bytes of arguments) and exported by
 * name, undecorated. Elsewhere it is the platform's C convention. */
#if defined(_WIN32)
#  define VELQUIST_CALL __stdcall
#  if defined(VELQUIST_BUILDING)
#    define VELQUIST_API __declspec(dllexport)
#  else
#    define VELQUIST_API __declspec(dllimport)
#  endif
#else
#  define VELQUIST_CALL
#  define VELQUIST_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Size of one template record; gallery record k starts 512 x k bytes after
 * the first. */
#define VELQUIST_RECORD_BYTES 512
/* One record as a type, for callers that keep records in arrays of their
 * own; every function takes records as pointers to their bytes. */
typedef struct VelquistRecord {
    uint8_t bytes[VELQUIST_RECORD_BYTES];
} VelquistRecord;
/* Most indices one call writes: out_indices needs room for this many. */
#define VELQUIST_MAX_RESULTS 200
/* Largest gallery; galleries of 30,000 and more are pre-screened and only
 * their 10,000 best-ranked templates are compared in full. */
#define VELQUIST_MAX_GALLERY 100000
/* Galleries of VELQUIST_PRESCREEN_FROM records and more are pre-screened
 * by their descriptors, and only their VELQUIST_PRESCREEN_KEPT best-ranked
 * records are compared in full. */
#define VELQUIST_PRESCREEN_FROM 30000
#define VELQUIST_PRESCREEN_KEPT 10000

/* Security levels 0..7 and their thresholds: a gallery record matches when
 * its score, capped at VELQUIST_SCORE_CEILING, is strictly greater than the
 * threshold of the level. */
#define VELQUIST_LEVELS 8
#define VELQUIST_THRESHOLD_0 140
#define VELQUIST_THRESHOLD_1 150
#define VELQUIST_THRESHOLD_2 165
#define VELQUIST_THRESHOLD_3 180
#define VELQUIST_THRESHOLD_4 195
#define VELQUIST_THRESHOLD_5 210
#define VELQUIST_THRESHOLD_6 225
#define VELQUIST_THRESHOLD_7 240
/* The eight in level order, as an array initializer:
 *   static const int32_t thresholds[VELQUIST_LEVELS] = VELQUIST_THRESHOLDS; */
#define VELQUIST_THRESHOLDS                                                   \
    { VELQUIST_THRESHOLD_0, VELQUIST_THRESHOLD_1, VELQUIST_THRESHOLD_2,       \
      VELQUIST_THRESHOLD_3, VELQUIST_THRESHOLD_4, VELQUIST_THRESHOLD_5,       \
      VELQUIST_THRESHOLD_6, VELQUIST_THRESHOLD_7 }
/* Scores above the ceiling count as the ceiling. */
#define VELQUIST_SCORE_CEILING 2047

/* Status codes returned by Velquist. */
#define VELQUIST_OK                 0  /* scan ended with 0..199 matches           */
#define VELQUIST_BAD_ARGUMENT     (-1) /* null pointer, count or level out of range */
#define VELQUIST_NO_MEMORY        (-2) /* a per-call block could not be acquired    */
#define VELQUIST_RESULT_LIMIT     (-4) /* the 200th match was stored; scan stopped  */
#define VELQUIST_PROBE_UNDECODABLE (-5) /* indexed scan only: probe malformed       */

/*
 * Velquist: reports the gallery templates whose match score against the
 * probe is strictly greater than the threshold of the security level.
 *
 *   probe          one 512-byte template record, read only.
 *   gallery        gallery_count records back to back, read only.
 *   gallery_count  1..100,000.
 *   level          security level 0..7 (taken as unsigned, so any other
 *                  value, negative ones included, is rejected); thresholds
 *                  140, 150, 165, 180, 195, 210, 225, 240. Scores above 2047
 *                  count as 2047.
 *   out_indices    room for 200 int32_t; receives zero-based gallery
 *                  positions in the order found: ascending in galleries below
 *                  30,000, highest pre-score first from 30,000 on.
 *   out_count      receives the number of positions written.
 *
 * Returns:
 *   VELQUIST_OK (0)                  *out_count = 0..199 matches.
 *   VELQUIST_BAD_ARGUMENT (-1)       probe, gallery, out_indices or out_count
 *                                    is null, gallery_count is outside
 *                                    1..100,000, or level is above 7. Nothing
 *                                    is written.
 *   VELQUIST_NO_MEMORY (-2)          one of the three per-call blocks (256,000
 *                                    bytes, and two of 4 x gallery_count
 *                                    bytes) could not be acquired. Nothing is
 *                                    written.
 *   VELQUIST_RESULT_LIMIT (-4)       the 200th match was stored and the scan
 *                                    stopped there; *out_count = 200.
 *   VELQUIST_PROBE_UNDECODABLE (-5)  gallery_count >= 30,000 and the probe
 *                                    record is malformed; *out_count = 0.
 *
 * A malformed gallery record is no error: it scores 0. A malformed probe in a
 * gallery below 30,000 makes every score 0 and the call returns 0 with
 * *out_count = 0. A record is malformed when its minutia count (byte 3) is
 * outside 6..60, or one of its first n minutiae has kind 0 or 3 or a
 * direction byte of 240 or more.
 */
VELQUIST_API int32_t VELQUIST_CALL Velquist(const void* probe, const void* gallery,
                                            int32_t gallery_count, uint32_t level,
                                            int32_t* out_indices, int32_t* out_count);

#ifdef __cplusplus
}
#endif

#endif /* VELQUIST_H */
