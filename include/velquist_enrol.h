/*
 * velquist_enrol.h: making, reading and scoring template records.
 *
 * The companion of velquist.h, in its own shared library (libvelquist_enrol):
 * template records from minutiae, from ISO/IEC 19794-2:2005 and
 * ANSI/INCITS 378-2004 finger minutiae records and from minutiae as text;
 * decoding a record; and the raw match scores and pre-scores that a search
 * computes. No function keeps state between calls or throws; every one may
 * be called from many threads at once with its own arguments. The functions
 * use the platform's C calling convention everywhere.
 *
 * Usable from C and C++.
 */
#ifndef VELQUIST_ENROL_H
#define VELQUIST_ENROL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(VELQUIST_ENROL_BUILDING)
#    define VELQUIST_ENROL_API __declspec(dllexport)
#  else
#    define VELQUIST_ENROL_API __declspec(dllimport)
#  endif
#else
#  define VELQUIST_ENROL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
#define VELQUIST_ENROL_OK                 0
#define VELQUIST_ENROL_BAD_ARGUMENT     (-1) /* null pointer or count out of range      */
#define VELQUIST_ENROL_NO_MEMORY        (-2) /* working memory could not be acquired    */
#define VELQUIST_ENROL_BAD_INPUT        (-3) /* the message says what is wrong          */
#define VELQUIST_ENROL_PROBE_UNDECODABLE (-5) /* pre-scores: the probe is malformed     */
#define VELQUIST_ENROL_SHORT_BUFFER     (-6) /* *out_count says how many records        */

/* Input formats. */
#define VELQUIST_FORMAT_AUTO    0 /* by content and file name                         */
#define VELQUIST_FORMAT_ISO     1 /* ISO/IEC 19794-2:2005 finger minutiae record       */
#define VELQUIST_FORMAT_ANSI    2 /* ANSI/INCITS 378-2004 finger minutiae record       */
#define VELQUIST_FORMAT_TEXT    3 /* "x y direction kind [feature_word]" lines, # comments */
#define VELQUIST_FORMAT_RECORDS 4 /* 512-byte template records back to back           */

/* Room a message buffer needs for any message in full. */
#define VELQUIST_ENROL_MESSAGE_BYTES 1024

/* A minutia in the record's own units. */
typedef struct VelquistMinutia {
    int32_t x;            /* -256..767                                            */
    int32_t y;            /* -256..767                                            */
    int32_t direction;    /* 0..239, 1.5 degrees a unit; 0 along +x, 60 along +y  */
    int32_t kind;         /* 1 ridge ending, 2 bifurcation                        */
    int32_t feature_word; /* 0..4095                                              */
} VelquistMinutia;

/*
 * Velquist_Write_Record: a 512-byte record of count (6..60) minutiae, in the
 * given order, with its descriptor block built from them. On
 * VELQUIST_ENROL_BAD_INPUT the record is all zero and message (if not null)
 * says which minutia (by its zero-based position) is wrong and how. message_bytes is the room in message;
 * the text is cut to fit and always ends in a NUL.
 */
VELQUIST_ENROL_API int32_t Velquist_Write_Record(const VelquistMinutia* minutiae, int32_t count,
                                                 void* out_record, char* message, int32_t message_bytes);

/*
 * Velquist_Decode_Record: the minutiae of a record (out_minutiae has room for
 * 60). Returns VELQUIST_ENROL_OK, or VELQUIST_ENROL_BAD_INPUT for a
 * malformed record (count outside 6..60, a kind of 0 or 3, or a direction
 * byte of 240 or more), with the reason in message and *out_count = 0.
 */
VELQUIST_ENROL_API int32_t Velquist_Decode_Record(const void* record, VelquistMinutia* out_minutiae,
                                                  int32_t* out_count, char* message, int32_t message_bytes);

/*
 * Velquist_Convert: template records from the bytes of one input file (size
 * bytes; source names it in messages). One record per finger view of an
 * interchange record, one for text, each 512-byte record as it is for
 * VELQUIST_FORMAT_RECORDS. out_records has room for capacity records; when
 * that is too few, nothing is written, *out_count says how many are needed
 * and the result is VELQUIST_ENROL_SHORT_BUFFER. On VELQUIST_ENROL_BAD_INPUT
 * nothing is written, *out_count is 0 and message says what is wrong, the
 * source named first. On success message holds notes of minutiae dropped or
 * changed, one a line, or is empty.
 *
 * Interchange records are mapped as follows: positions scaled to 197 pixels
 * per cm with the image's top-left corner at (0, 0), minutiae beyond 767
 * dropped; directions are the stored counter-clockwise angle negated, since
 * the image's y axis points down; type "other" is kept as a ridge ending;
 * feature words 0. At most 60 minutiae: a view with more keeps the highest
 * quality first, of equal quality the nearest the middle of the bounding
 * box of the view's minutiae that fit (by the squared distance, computed
 * exactly in integers), of equal distance the earlier in the record. The
 * record holds them highest quality first, equal qualities in record order,
 * so a view with at most 60 that fit keeps every minutia in that order.
 */
VELQUIST_ENROL_API int32_t Velquist_Convert(const void* bytes, int64_t size, int32_t format, const char* source,
                                            void* out_records, int32_t capacity, int32_t* out_count,
                                            char* message, int32_t message_bytes);

/* Velquist_Convert on the contents of the file at path (at most 64 MiB). */
VELQUIST_ENROL_API int32_t Velquist_Convert_File(const char* path, int32_t format, void* out_records,
                                                 int32_t capacity, int32_t* out_count, char* message,
                                                 int32_t message_bytes);

/*
 * Velquist_Scores: the match score of the probe against each of the
 * gallery_count (1 or more) records, exactly as the search computes it
 * before its ceiling of 2047: the first record through the full comparison,
 * every later one against the probe side it prepared. A malformed record
 * scores 0; a malformed probe makes every score 0.
 */
VELQUIST_ENROL_API int32_t Velquist_Scores(const void* probe, const void* gallery, int32_t gallery_count,
                                           int32_t* out_scores);

/*
 * Velquist_PreScores: the pre-score (0..2736) of each record's descriptor
 * block against the probe's descriptors, as the indexed search computes it.
 * Returns VELQUIST_ENROL_PROBE_UNDECODABLE, writing nothing, when the probe
 * is malformed.
 */
VELQUIST_ENROL_API int32_t Velquist_PreScores(const void* probe, const void* gallery, int32_t gallery_count,
                                              int32_t* out_scores);

/*
 * velquist_version: the version of this library, "MAJOR.MINOR.PATCH", a
 * string that lives as long as the library is loaded. Both libraries of a
 * release share it.
 */
VELQUIST_ENROL_API const char* velquist_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VELQUIST_ENROL_H */
