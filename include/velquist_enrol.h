/*
 * velquist_enrol.h: records and enrolment, the search over threads, scores,
 * names and explanations.
 *
 * The companion of velquist.h, in its own shared library (libvelquist_enrol).
 * Its functions by what they are for, each group a section below:
 *   records       one record from minutiae and back:
 *                   Velquist_Write_Record, Velquist_Decode_Record
 *   enrolment     records from ISO/IEC 19794-2:2005 and ANSI/INCITS 378-2004
 *                 finger minutiae records and from minutiae as text:
 *                   Velquist_Convert, Velquist_Convert_File, Velquist_Convert_Input,
 *                   Velquist_Conversion_Free, Velquist_Format_Name
 *   searching     the search of velquist.h over many threads, on plain
 *                 galleries and on prepared ones:
 *                   Velquist_Search_Parallel, Velquist_Gallery_Prepare,
 *                   Velquist_Gallery_Search, Velquist_Gallery_Search_Many,
 *                   Velquist_Gallery_Free, Velquist_Prepare_Records,
 *                   Velquist_Search_Prepared
 *   de-duplication  the pairs and groups of every record searched as the probe:
 *                   Velquist_Dedupe_Merge
 *   scoring       the raw scores and pre-scores a search computes:
 *                   Velquist_Scores, Velquist_PreScores, Velquist_Pair_Scores
 *   the machine   its cores and the forms of the vector loops:
 *                   Velquist_Core_Count, Velquist_Use_Kernel_Form,
 *                   Velquist_Kernel_Form, Velquist_Kernel_Forms
 *   names         the text forms of names (one line, JSON, CSV) that every
 *                 front end writes and reads:
 *                   Velquist_Name_Text, Velquist_Name_From_Line
 *   explanation   one comparison stage by stage, what a record holds, and
 *                 the indexed search phase by phase:
 *                   Velquist_Explain, Velquist_Explain_Record,
 *                   Velquist_Explain_Search
 *   version         velquist_version
 *
 * No function throws; every one may be called from many
 * threads at once with its own arguments. Only the searches keep state
 * between calls: a prepared gallery, and worker threads (the library's and
 * each prepared gallery's) that wait between searches. The functions use
 * the platform's C calling convention everywhere.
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
#define VELQUIST_ENROL_RESULT_LIMIT     (-4) /* searches: the 200th match was stored     */
#define VELQUIST_ENROL_PROBE_UNDECODABLE (-5) /* pre-scores, indexed searches: the probe is malformed */
#define VELQUIST_ENROL_SHORT_BUFFER     (-6) /* *out_count says how many records        */

/* Input formats. */
#define VELQUIST_FORMAT_AUTO    0 /* by content and file name                         */
#define VELQUIST_FORMAT_ISO     1 /* ISO/IEC 19794-2:2005 finger minutiae record       */
#define VELQUIST_FORMAT_ANSI    2 /* ANSI/INCITS 378-2004 finger minutiae record       */
#define VELQUIST_FORMAT_TEXT    3 /* "x y direction kind [feature_word]" lines, # comments */
#define VELQUIST_FORMAT_RECORDS 4 /* 512-byte template records back to back           */

/* Room a message buffer needs for any message in full. */
#define VELQUIST_ENROL_MESSAGE_BYTES 1024

/* ---- Records ----------------------------------------------------------- */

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

/* ---- Enrolment --------------------------------------------------------- */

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
 * How interchange records are mapped, for studies of those choices; every
 * other function maps as Velquist_Convert says, which is all zero here.
 */
typedef struct VelquistMapping {
    int32_t angles; /* VELQUIST_ANGLES_*: the record direction of a stored angle */
    int32_t origin; /* VELQUIST_ORIGIN_*: where (0, 0) lies in the image       */
    int32_t keep;   /* VELQUIST_KEEP_*: which 60 minutiae a view of more keeps */
} VelquistMapping;
#define VELQUIST_ANGLES_NEGATED  0 /* the stored angle negated (y points down)      */
#define VELQUIST_ANGLES_STORED   1 /* the stored angle as it is                     */
#define VELQUIST_ANGLES_OPPOSITE 2 /* negated and turned half a turn                */
#define VELQUIST_ORIGIN_CORNER   0 /* the image's top-left corner                   */
#define VELQUIST_ORIGIN_CENTRE   1 /* the image's centre                            */
/* The centre of a view: the middle of the bounding box of its minutiae. */
#define VELQUIST_KEEP_QUALITY_CENTRAL 0 /* highest quality first, then the nearest the centre */
#define VELQUIST_KEEP_QUALITY         1 /* highest quality first, then record order          */
#define VELQUIST_KEEP_FIRST           2 /* the first 60 in record order                      */
#define VELQUIST_KEEP_CENTRAL         3 /* the 60 nearest the centre, held in record order   */

/*
 * A conversion in full, for front ends that show all of it: what
 * Velquist_Convert_File converts, with each record's name, the format the
 * file was read as, and every note or the error however long (a message
 * buffer holds at most VELQUIST_ENROL_MESSAGE_BYTES). Its pointers live as
 * long as it does.
 */
typedef struct VelquistConversion {
    int32_t format;           /* the format the file was read as, ISO..RECORDS; the one
                                 given when the file could not be read */
    int32_t count;            /* records; 0 unless the conversion succeeded     */
    const void* records;      /* count 512-byte records back to back            */
    const char* const* names; /* count names: the path; PATH#v for finger view v
                                 (from 1) of several; PATH[k] for record k (from 0)
                                 of a file of several records */
    int32_t note_count;
    const char* const* notes; /* what was dropped or changed, "PATH: ..."       */
    const char* error;        /* "PATH: what is wrong"; "" on success           */
} VelquistConversion;

/*
 * Velquist_Convert_Input: converts the file at path (at most 64 MiB) as
 * Velquist_Convert_File does, its interchange records mapped by *mapping
 * (null: the default), and gives the whole of it in *out, a bad input too.
 * Returns VELQUIST_ENROL_OK; VELQUIST_ENROL_BAD_INPUT with no records and
 * (*out)->error saying why; VELQUIST_ENROL_BAD_ARGUMENT for a null path or
 * out, an unknown format or mapping value, and VELQUIST_ENROL_NO_MEMORY,
 * both with *out null. Free it with Velquist_Conversion_Free (null is
 * nothing).
 */
VELQUIST_ENROL_API int32_t Velquist_Convert_Input(const char* path, int32_t format, const VelquistMapping* mapping,
                                                  VelquistConversion** out);
VELQUIST_ENROL_API void Velquist_Conversion_Free(VelquistConversion* conversion);

/* Velquist_Format_Name: "auto", "iso", "ansi", "text" or "records" for the
 * VELQUIST_FORMAT_* codes; null for any other value. */
VELQUIST_ENROL_API const char* Velquist_Format_Name(int32_t format);

/* ---- Searching --------------------------------------------------------- */

/*
 * The search on many threads. Each function below returns, for every input,
 * exactly what Velquist (velquist.h) returns for the same probe, records and
 * level: the status (0, -1, -2, -4 or -5), the count and the positions in
 * the same order, whatever the number of threads and however the work was
 * split (no position after the 200th in the scan's order is ever reported).
 * out_indices has room for 200 entries. threads: 0 uses every core, 1 runs
 * on the caller's thread alone, N at most N threads (the caller's among
 * them; above 64 counts as 64); a negative value is a bad argument (-1).
 * The caller's thread always takes part. The workers are started when first
 * needed and then wait for the next search: no thread is made per call.
 */

/*
 * Velquist_Search_Parallel: Velquist over the library's worker threads,
 * which live as long as the library.
 */
VELQUIST_ENROL_API int32_t Velquist_Search_Parallel(const void* probe, const void* gallery, int32_t gallery_count,
                                                    uint32_t level, int32_t* out_indices, int32_t* out_count,
                                                    int32_t threads);

/*
 * A prepared gallery: per record, its gallery side of every comparison
 * worked out once (decoded minutiae, bounding-box centre, neighbour pairs),
 * so that each comparison of a search skips them, and its descriptor block
 * packed for the pre-scores (the caller's buffer is not read after
 * Velquist_Gallery_Prepare returns). It keeps VELQUIST_GALLERY_RECORD_BYTES
 * per record: a 966-byte gallery side and a 128-byte descriptor block (a
 * gallery of 100,000 records holds 109 MB).
 * Searching never changes it: many threads may search one gallery at once.
 */
typedef struct VelquistGallery VelquistGallery;

#define VELQUIST_GALLERY_RECORD_BYTES 1094

/*
 * Velquist_Gallery_Prepare: prepares gallery_count (1..100,000) records,
 * over threads threads (as above), and gives the gallery in *out. Returns
 * VELQUIST_ENROL_OK; VELQUIST_ENROL_BAD_ARGUMENT for a null pointer, a count
 * outside 1..100,000 or a negative threads; VELQUIST_ENROL_NO_MEMORY when
 * the gallery cannot be held. *out is null on every failure (it is not
 * written when out itself is null). Malformed records are kept: they score 0,
 * as in Velquist.
 */
VELQUIST_ENROL_API int32_t Velquist_Gallery_Prepare(const void* gallery, int32_t gallery_count, int32_t threads,
                                                    VelquistGallery** out);

/*
 * Velquist_Gallery_Search: Velquist(probe, gallery, gallery_count, level,
 * out_indices, out_count) of the prepared records, over the gallery's own
 * worker threads, which live as long as the gallery. A null g is -1.
 */
VELQUIST_ENROL_API int32_t Velquist_Gallery_Search(const VelquistGallery* g, const void* probe, uint32_t level,
                                                   int32_t* out_indices, int32_t* out_count, int32_t threads);

/*
 * Velquist_Gallery_Free: stops the gallery's workers and frees it; a null g
 * is nothing. No search of g may be running.
 */
VELQUIST_ENROL_API void Velquist_Gallery_Free(VelquistGallery* g);

/*
 * Velquist_Gallery_Search_Many: Velquist_Gallery_Search of each of
 * probe_count (0 or more) probes (512-byte records back to back), several
 * at once over the gallery's worker threads: threads (as above) are shared
 * among the searches, up to one search a thread. out_status[i],
 * out_counts[i] and the 200 entries of out_indices from 200 x i are probe
 * i's, exactly as one Velquist_Gallery_Search of it gives them (its status
 * says how that search ended). Returns VELQUIST_ENROL_OK;
 * VELQUIST_ENROL_BAD_ARGUMENT for a null g or output, null probes with a
 * count above 0, a negative count or threads; VELQUIST_ENROL_NO_MEMORY.
 * Nothing is written on failure.
 */
VELQUIST_ENROL_API int32_t Velquist_Gallery_Search_Many(const VelquistGallery* g, const void* probes,
                                                        int32_t probe_count, uint32_t level, int32_t* out_status,
                                                        int32_t* out_counts, int32_t* out_indices, int32_t threads);

/*
 * Prepared records in the caller's memory, for a gallery that changes a
 * record at a time (a VelquistGallery is prepared once): each record's
 * prepared form is a gallery side of VELQUIST_PREPARED_SIDE_BYTES and a
 * descriptor block of VELQUIST_PREPARED_BLOCK_BYTES, each in an array of
 * its own (sides VELQUIST_PREPARED_SIDE_ALIGN-byte aligned, blocks
 * VELQUIST_PREPARED_BLOCK_ALIGN-byte aligned), so
 * that a record's two parts can be copied, moved and dropped as bytes with
 * the record, and a search of any run of them is a search of those records.
 * The bytes are only for this library in this process.
 */
#define VELQUIST_PREPARED_SIDE_BYTES  966
#define VELQUIST_PREPARED_BLOCK_BYTES 128
#define VELQUIST_PREPARED_SIDE_ALIGN    2
#define VELQUIST_PREPARED_BLOCK_ALIGN  64

/*
 * Velquist_Prepare_Records: the prepared forms of count (1..100,000)
 * records, over the library's worker threads (threads as above), written to
 * out_sides and out_blocks (room for count of each). Returns
 * VELQUIST_ENROL_OK; VELQUIST_ENROL_BAD_ARGUMENT for a null pointer, a
 * count outside 1..100,000, a negative threads or a buffer not aligned;
 * VELQUIST_ENROL_NO_MEMORY when a work area cannot be had.
 */
VELQUIST_ENROL_API int32_t Velquist_Prepare_Records(const void* records, int32_t count, int32_t threads,
                                                    void* out_sides, void* out_blocks);

/*
 * Velquist_Search_Prepared: Velquist(probe, records, count, level,
 * out_indices, out_count) of the count records whose prepared forms are at
 * sides and blocks, over the library's worker threads. Null sides or
 * blocks, or either not aligned, are a bad argument (-1).
 */
VELQUIST_ENROL_API int32_t Velquist_Search_Prepared(const void* probe, const void* sides, const void* blocks,
                                                    int32_t count, uint32_t level, int32_t* out_indices,
                                                    int32_t* out_count, int32_t threads);

/* ---- De-duplication ---------------------------------------------------- */

/*
 * The merge of a de-duplication: every record searched as the probe, and
 * what each search reported. A report is a (probe, found) pair of record
 * keys (positions or ids: any values, compared as signed 64-bit numbers).
 */
typedef struct VelquistReport {
    int64_t probe;
    int64_t found;
} VelquistReport;

/* A duplicate pair, a < b. */
typedef struct VelquistDuplicate {
    int64_t a;
    int64_t b;
} VelquistDuplicate;

/*
 * Velquist_Dedupe_Merge: the pairs and groups of report_count (0 or more)
 * reports. Each pair {a, b} that either search reported (a found b, or b
 * found a) is listed once, a < b, pairs ascending by a, then b; a record
 * reported as its own match makes no pair. out_pairs has room for
 * report_count pairs; *out_pair_count receives their number.
 * The groups are the connected groups the pairs make: out_members receives
 * every record of a pair once, group after group, each group's members
 * ascending and the groups in the order of their first members (room for 2
 * x report_count keys); out_group_ends[g] is the position in out_members
 * past group g's last member (room for report_count entries), and
 * *out_group_count their number. The three group outputs may all be null,
 * for the pairs alone. Returns VELQUIST_ENROL_OK; VELQUIST_ENROL_BAD_ARGUMENT
 * for a negative count, a null pointer that is needed (reports may be null
 * when report_count is 0) or only some of the group outputs null;
 * VELQUIST_ENROL_NO_MEMORY. Nothing is written on failure.
 */
VELQUIST_ENROL_API int32_t Velquist_Dedupe_Merge(const VelquistReport* reports, int64_t report_count,
                                                 VelquistDuplicate* out_pairs, int64_t* out_pair_count,
                                                 int64_t* out_members, int64_t* out_group_ends,
                                                 int64_t* out_group_count);

/* ---- Scoring ----------------------------------------------------------- */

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
 * Velquist_Pair_Scores: for each of pair_count (0 or more) pairs, a and b
 * positions among record_count records (back to back), the raw score of b
 * with a as the probe (out_ab[i]) and of a with b as the probe (out_ba[i]),
 * exactly as Velquist_Scores gives them, several pairs at once over the
 * library's worker threads (threads as above). Returns VELQUIST_ENROL_OK;
 * VELQUIST_ENROL_BAD_ARGUMENT for a null pointer (pairs and outputs may be
 * null when pair_count is 0), a negative count or threads, or a position
 * outside 0..record_count - 1; VELQUIST_ENROL_NO_MEMORY. Nothing is written
 * on failure.
 */
VELQUIST_ENROL_API int32_t Velquist_Pair_Scores(const void* records, int64_t record_count,
                                                const VelquistDuplicate* pairs, int64_t pair_count, int32_t* out_ab,
                                                int32_t* out_ba, int32_t threads);

/* ---- The machine ------------------------------------------------------- */

/*
 * Velquist_Core_Count: the cores of this machine, at least 1: what "every
 * core" means, the threads a threads argument of 0 stands for (one search
 * takes at most 64 of them).
 */
VELQUIST_ENROL_API int32_t Velquist_Core_Count(void);

/*
 * The forms of the vector loops: "portable", "sse2", "avx2" and "avx512",
 * each giving the same results to the bit. The searches use the widest form
 * that runs here unless one is chosen.
 *   Velquist_Use_Kernel_Form: every later search of this process uses the
 *     named form. VELQUIST_ENROL_BAD_ARGUMENT for a name of no form (or
 *     null), VELQUIST_ENROL_BAD_INPUT for a form that this processor or this
 *     build does not run; neither changes anything. Not while a search runs.
 *   Velquist_Kernel_Form: the form the searches use.
 *   Velquist_Kernel_Forms: the forms that run here, widest last, as
 *     "portable, sse2, avx2".
 */
VELQUIST_ENROL_API int32_t Velquist_Use_Kernel_Form(const char* name);
VELQUIST_ENROL_API const char* Velquist_Kernel_Form(void);
VELQUIST_ENROL_API const char* Velquist_Kernel_Forms(void);

/* ---- Names ------------------------------------------------------------- */

/*
 * Names in text, as every text form of the program holds them.
 *   VELQUIST_NAME_LINE  one line (.names files, text output): "\\" for a
 *                       backslash, "\t", "\n", "\r", and "\xHH" (lower-case
 *                       hex) for every other control byte (0x00..0x1F, 0x7F)
 *                       and every byte not part of valid UTF-8
 *   VELQUIST_NAME_JSON  a JSON string literal, quotes included: valid UTF-8
 *                       as it is with JSON's escapes, each other byte as the
 *                       text \xHH (written \\xHH in JSON)
 *   VELQUIST_NAME_CSV   a CSV field: the bytes as they are, quoted (quotes
 *                       doubled) when it holds a comma, a quote or a line break
 *   VELQUIST_NAME_JSON_BYTES  the JSON string's companion, "name_bytes" in
 *                       the program's JSON: the bytes in lower-case hex when
 *                       the JSON string does not give them back by itself
 *                       (the name is not valid UTF-8, or holds the text \x),
 *                       else empty (size 0)
 * Valid UTF-8: the shortest form of a code point up to U+10FFFF, never a
 * surrogate.
 */
#define VELQUIST_NAME_LINE 0
#define VELQUIST_NAME_JSON 1
#define VELQUIST_NAME_CSV  2
#define VELQUIST_NAME_JSON_BYTES 3
/* Room any form of a name of n bytes needs: 6 n + 2. */
#define VELQUIST_NAME_TEXT_BYTES(n) (6 * (int64_t)(n) + 2)

/*
 * Velquist_Name_Text: the form (one of the above) of the size bytes at name
 * (which may hold any byte, NUL too), written to out (no NUL is added) with
 * its length in *out_size. When capacity is too small nothing is written,
 * *out_size says what is needed and the result is VELQUIST_ENROL_SHORT_BUFFER.
 * VELQUIST_ENROL_BAD_ARGUMENT for an unknown form, a negative size or a null
 * pointer (name and out may be null when their size is 0).
 */
VELQUIST_ENROL_API int32_t Velquist_Name_Text(const char* name, int64_t size, int32_t form, char* out,
                                              int64_t capacity, int64_t* out_size);

/*
 * Velquist_Name_From_Line: the name one line holds (the line without its
 * line break), undoing the escapes of VELQUIST_NAME_LINE, with the same
 * buffer rules (a name is never longer than its line). A line holding a
 * backslash that starts none of those escapes was written by an older
 * program, which kept names as they stood: the result is then
 * VELQUIST_ENROL_BAD_INPUT with out holding the line as it stands.
 */
VELQUIST_ENROL_API int32_t Velquist_Name_From_Line(const char* line, int64_t size, char* out, int64_t capacity,
                                                   int64_t* out_size);

/* ---- Explanation ------------------------------------------------------- */

/*
 * The explanation of one comparison: what Velquist_Scores computes for a
 * probe and one record, stage by stage, for a picture of the match. Minutia
 * indices count from 0 in the order the records hold them (as
 * Velquist_Decode_Record gives them).
 */
#define VELQUIST_MAX_MINUTIAE        60
#define VELQUIST_MAX_PAIRS          200 /* neighbour pairs of a template        */
#define VELQUIST_MAX_CORRESPONDENCES 200 /* at most one per pair of the record */
#define VELQUIST_MAX_ACCEPTED       160 /* the score sums at most this many     */

/* How far a comparison went. */
#define VELQUIST_EXPLAIN_PROBE_UNUSABLE  0 /* the probe is malformed or has no pair: it scores 0 */
#define VELQUIST_EXPLAIN_RECORD_UNUSABLE 1 /* the record is malformed or has no pair: it scores 0 */
#define VELQUIST_EXPLAIN_SCORED          2 /* every stage ran                                    */

/* A neighbour pair of the record: two of its minutiae 15..200 apart. */
typedef struct VelquistPair {
    int32_t end_a, end_b;      /* minutia indices                                    */
    int32_t length;            /* 15..200                                            */
    int32_t line_direction;    /* 0..239, from end_a towards end_b, before any turn  */
} VelquistPair;

/* A mutual-best correspondence: a pair of the probe and a pair of the record
 * that chose each other. */
typedef struct VelquistCorrespondence {
    int32_t probe_a, probe_b;      /* the probe pair's endpoints (probe minutia indices)  */
    int32_t record_a, record_b;    /* the record's endpoints they stand against, in order */
    int32_t record_pair;           /* the record's pair, an index into pairs[]            */
    int32_t weight;                /* 1..1156                                             */
    int32_t consistent;            /* 1: its direction and shifts agree with the alignment vote */
    int32_t accepted;              /* 1: summed in the score (both endpoints coincide after the
                                      alignment, among the first 160 consistent that do)  */
} VelquistCorrespondence;

typedef struct VelquistExplanation {
    int32_t score;                /* capped at 2047, as a search compares it with a threshold */
    int32_t raw_score;            /* before the cap: what Velquist_Scores gives for the pair  */
    int32_t reached;              /* VELQUIST_EXPLAIN_*                                        */
    int32_t rotation;             /* 0..239 (1.5 degrees a unit): the record turned by it...   */
    int32_t centre_x, centre_y;   /* ...about the centre of its minutiae's bounding box        */
    int32_t shift_x, shift_y;     /* then moved by these                                       */
    int32_t probe_count;          /* decoded probe minutiae; 0 when the probe is malformed     */
    int32_t record_count;         /* decoded record minutiae; 0 when the record is malformed   */
    int32_t probe_records;        /* P: the probe's pair records (two per pair), in the score  */
    int32_t pair_count;           /* G: the record's neighbour pairs, in the score             */
    int32_t correspondence_count; /* mutual bests, 0..200                                      */
    int32_t consistent_count;
    int32_t accepted_count;       /* 0..160                                                    */
    VelquistMinutia probe[VELQUIST_MAX_MINUTIAE];
    VelquistMinutia record[VELQUIST_MAX_MINUTIAE];       /* as decoded                        */
    VelquistMinutia record_moved[VELQUIST_MAX_MINUTIAE]; /* turned and moved, where the score
                                                            compares them with the probe's    */
    VelquistPair pairs[VELQUIST_MAX_PAIRS];              /* the record's, pair_count of them  */
    VelquistCorrespondence correspondences[VELQUIST_MAX_CORRESPONDENCES]; /* ascending record_pair */
} VelquistExplanation;

/*
 * Velquist_Explain: the comparison of the probe with one record, as
 * Velquist_Scores runs it, each stage's result written to *out (entries past
 * the counts are zero). out->raw_score is exactly Velquist_Scores' score of
 * the record and out->score the score a search compares with the threshold.
 * Stages a comparison did not reach leave their fields zero (rotation,
 * shifts and the moved minutiae too: record_moved then holds nothing).
 * Returns VELQUIST_ENROL_OK, VELQUIST_ENROL_BAD_ARGUMENT for a null pointer,
 * or VELQUIST_ENROL_NO_MEMORY.
 */
VELQUIST_ENROL_API int32_t Velquist_Explain(const void* probe, const void* record, VelquistExplanation* out);

/*
 * What a record holds beyond its minutiae (Velquist_Decode_Record gives
 * those): its descriptor block unpacked, and the neighbour pairs a
 * comparison builds from it as the gallery's record.
 */
#define VELQUIST_MAX_DESCRIPTORS 19 /* entries of a descriptor block */

/* A stored descriptor, its fields as the entry holds them: per neighbour of
 * the minutia (three), its direction against the line to it (0..31; 0..29
 * as written), its bearing code (0..15; 0..14 as written) and its distance
 * code (0..15), and the minutia's direction (0..255; 0..239 as written). */
typedef struct VelquistDescriptor {
    int32_t directions[3];
    int32_t bearings[3];
    int32_t distances[3];
    int32_t minutia_direction;
} VelquistDescriptor;

typedef struct VelquistRecordExplanation {
    int32_t decodes;           /* 1 when the record decodes, 0 when it is malformed      */
    int32_t descriptor_count;  /* the block's count byte as stored (0..255); the block is
                                  used, and its entries below, when it is 1..19          */
    VelquistDescriptor descriptors[VELQUIST_MAX_DESCRIPTORS]; /* zero past the count   */
    int32_t pair_count;        /* neighbour pairs built from it as the gallery's record
                                  (0..200); 0 for a malformed record                     */
} VelquistRecordExplanation;

/*
 * Velquist_Explain_Record: what the record holds, written to *out (cleared
 * first). Returns VELQUIST_ENROL_OK, VELQUIST_ENROL_BAD_ARGUMENT for a null
 * pointer, or VELQUIST_ENROL_NO_MEMORY.
 */
VELQUIST_ENROL_API int32_t Velquist_Explain_Record(const void* record, VelquistRecordExplanation* out);

/* The phases of an indexed search, each timed in milliseconds. */
typedef struct VelquistSearchPhases {
    int32_t descriptors;   /* the probe's descriptors (0..30)                         */
    double descriptors_ms; /* building them and their bucket tables                   */
    double pre_scores_ms;  /* the pre-score of every record                           */
    double order_ms;       /* the candidate order                                     */
    double comparisons_ms; /* the full comparisons of the first VELQUIST_PRESCREEN_KEPT
                              candidates (velquist.h), or of all when there are fewer */
} VelquistSearchPhases;

/*
 * Velquist_Explain_Search: the phases of the indexed search of the probe in
 * gallery_count (1..100,000) records, run one by one on the caller's
 * thread as the search runs them, whatever the gallery's size, and timed:
 * out_pre_scores[k] is record k's pre-score (as Velquist_PreScores gives
 * it), out_order the candidate order (every position, best first),
 * out_scores[k] record k's raw score when it was compared in full (as
 * Velquist_Scores gives it) and -1 when it was not; each output has room
 * for gallery_count entries. Returns VELQUIST_ENROL_OK;
 * VELQUIST_ENROL_BAD_ARGUMENT for a null pointer or a count outside
 * 1..100,000; VELQUIST_ENROL_PROBE_UNDECODABLE, timing nothing, when the
 * probe is malformed; VELQUIST_ENROL_NO_MEMORY. The outputs are not to be
 * read after a failure.
 */
VELQUIST_ENROL_API int32_t Velquist_Explain_Search(const void* probe, const void* gallery, int32_t gallery_count,
                                                   int32_t* out_pre_scores, int32_t* out_order,
                                                   int32_t* out_scores, VelquistSearchPhases* out);

/* ---- Version ----------------------------------------------------------- */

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
