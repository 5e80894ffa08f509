/*
 * velquist_gallery.h: the gallery store (one SQLite file of records, their
 * names and the progress of the last de-duplication; docs/store.md) for
 * front ends other than the velquist program: the Python binding and the
 * cluster's workers. In its own shared library, libvelquist_gallery, which
 * holds the store's every rule (schema, record checksum, dedupe journal and
 * mark, names, damage checks, upgrade), the same code as the program's.
 *
 *   opening      Velquist_Store_Open, Velquist_Store_Close, Velquist_Store_Facts
 *   writing      Velquist_Store_Add, Velquist_Store_Remove, Velquist_Store_Upgrade
 *   reading      Velquist_Store_Records, Velquist_Store_Records_Between,
 *                Velquist_Store_Records_Free, Velquist_Store_Search,
 *                Velquist_Store_Search_Free
 *   dedupe       Velquist_Store_Dedupe, Velquist_Store_Dedupe_Free
 *   damage       Velquist_Store_Check, Velquist_Store_Check_Free,
 *                Velquist_Store_Salvage, Velquist_Store_Salvage_Free
 *   the rest     Velquist_Store_Error, Velquist_Store_Record_Checksum
 *
 * A name is any bytes (not only UTF-8, a 0 byte included): lists of names
 * are given and returned as a VelquistByteList. Every function returns a
 * status; on an error Velquist_Store_Error gives the reason ("PATH: what is
 * wrong") until the next call on the same thread. Results that the library
 * allocates are freed with their own _Free function (null is nothing); their
 * pointers live as long as they do. No function throws. One open store is
 * used by one thread at a time; different stores, or one file opened twice,
 * from any threads.
 *
 * Usable from C and C++.
 */
#ifndef VELQUIST_GALLERY_H
#define VELQUIST_GALLERY_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(VELQUIST_GALLERY_BUILDING)
#    define VELQUIST_GALLERY_API __declspec(dllexport)
#  else
#    define VELQUIST_GALLERY_API __declspec(dllimport)
#  endif
#else
#  define VELQUIST_GALLERY_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define VELQUIST_STORE_OK              0
#define VELQUIST_STORE_BAD_ARGUMENT  (-1)  /* a null pointer, a count or level out of range       */
#define VELQUIST_STORE_NO_MEMORY     (-2)
#define VELQUIST_STORE_FAILED        (-3)  /* the store or an input: Velquist_Store_Error says why */
#define VELQUIST_STORE_DAMAGED       (-7)  /* the store is damaged: nothing was written             */
#define VELQUIST_STORE_CHANGED       (-8)  /* a dedupe: an add or remove was committed during it    */
#define VELQUIST_STORE_HELD          (-9)  /* a dedupe: another dedupe of the store is running      */
#define VELQUIST_STORE_REFUSED      (-10)  /* a resumed dedupe of another level or kind, or of
                                              records changed since its run began                  */
#define VELQUIST_STORE_SEARCH_FAILED (-11) /* a dedupe: a search returned -1 or -2                 */
#define VELQUIST_STORE_STOPPED      (-12)  /* a dedupe: its progress callback said stop; what it
                                              committed stays, a resumed dedupe continues it       */

/* Item k of a list is bytes[ends[k-1] .. ends[k]) (from 0 for k = 0). */
typedef struct VelquistByteList {
    int64_t count;
    const int64_t* ends;
    const char* bytes;
} VelquistByteList;

typedef struct VelquistStore VelquistStore;

/* What the store says to its caller, who alone prints: one line of text
 * ("waiting for another writer of S ...", "note: upgraded S to format
 * version 2"), size bytes, called from inside the call that has it to say. */
typedef void (*VelquistStoreSay)(const char* text, int64_t size, void* context);

typedef struct VelquistStoreOptions {
    int32_t create;            /* a missing store (or a file never made one: 0 bytes, no
                                  tables) is created empty; otherwise "no such store"  */
    int64_t shard_size;        /* 1..100,000 for a store created; 0: 100,000. Given for an
                                  existing store, it must be the store's             */
    int32_t busy_timeout_ms;   /* how long a write waits for another writer; 0: 60,000  */
    VelquistStoreSay say;      /* null: nothing is said */
    void* context;
} VelquistStoreOptions;

/* Opens (and with create, creates: built beside the path and linked into
 * place, so the path is absent or a whole store at every moment) the store
 * at path; *out is freed with Velquist_Store_Close. *created (may be null)
 * tells whether this call made it. */
VELQUIST_GALLERY_API int32_t Velquist_Store_Open(const char* path, const VelquistStoreOptions* options,
                                                 VelquistStore** out, int32_t* created);
VELQUIST_GALLERY_API void Velquist_Store_Close(VelquistStore* store);

/* What the store is now, read in one transaction. */
typedef struct VelquistStoreFacts {
    int32_t format_version;    /* 1 (no checksums; upgraded by the first write) or 2    */
    int64_t shard_size;
    int64_t generation;        /* +1 by every add or remove                             */
    int64_t records;
    int64_t deduped_through;   /* the highest id the last finished dedupe covered; 0 none */
    int32_t run_present;       /* a dedupe run is recorded                              */
    int32_t run_level, run_kind, run_finished;   /* its level, kind (0 full, 1 new, 2 new both ways) */
    int64_t run_generation, run_probes_done, run_new_after;
} VelquistStoreFacts;
VELQUIST_GALLERY_API int32_t Velquist_Store_Facts(VelquistStore* store, VelquistStoreFacts* out);

/* Adds count records (512 bytes each, back to back) under the names (count
 * of them, none empty, unique among themselves and the store's) in one
 * transaction; out_ids (count of them) gets their ids. A name taken stops
 * the add with the store unchanged. source (null: "") is kept with each
 * record. */
VELQUIST_GALLERY_API int32_t Velquist_Store_Add(VelquistStore* store, const void* records, const VelquistByteList* names,
                                                const char* source, int64_t* out_ids);
/* Removes the records of the names in one transaction; a name no record has
 * stops it with nothing removed. */
VELQUIST_GALLERY_API int32_t Velquist_Store_Remove(VelquistStore* store, const VelquistByteList* names);
/* Upgrades a store of version 1 to version 2; *upgraded tells whether it did. */
VELQUIST_GALLERY_API int32_t Velquist_Store_Upgrade(VelquistStore* store, int32_t* upgraded);

/* The live records in id order, from one snapshot, each one's size and
 * checksum checked (VELQUIST_STORE_DAMAGED naming the first that does not
 * hold). records is null with names_only. */
typedef struct VelquistStoreRecords {
    int64_t count;
    const int64_t* ids;
    const void* records;
    VelquistByteList names;
    int64_t generation;        /* the store's generation they are of */
} VelquistStoreRecords;
VELQUIST_GALLERY_API int32_t Velquist_Store_Records(VelquistStore* store, int32_t names_only,
                                                    VelquistStoreRecords** out);
/* The records of ids first_id..last_id alone, checked as above. */
VELQUIST_GALLERY_API int32_t Velquist_Store_Records_Between(VelquistStore* store, int64_t first_id, int64_t last_id,
                                                            VelquistStoreRecords** out);
VELQUIST_GALLERY_API void Velquist_Store_Records_Free(VelquistStoreRecords* records);

/* The search of one probe on each shard of the store, in shard order, as
 * velquist search --store runs it: the matches in the order the search
 * reported them, each with its score (a full comparison, capped at 2047). */
typedef struct VelquistStoreShard {
    int32_t shard;
    int32_t status;            /* the search's: 0, -4 (200 matches), -5; -1, -2 */
    int64_t first_id, last_id;
    int32_t count;
    int64_t ids[200];
    int32_t scores[200];
} VelquistStoreShard;
typedef struct VelquistStoreSearch {
    int64_t shard_count;
    const VelquistStoreShard* shards;
} VelquistStoreSearch;
VELQUIST_GALLERY_API int32_t Velquist_Store_Search(VelquistStore* store, const void* probe, uint32_t level,
                                                   int32_t threads, VelquistStoreSearch** out);
VELQUIST_GALLERY_API void Velquist_Store_Search_Free(VelquistStoreSearch* search);

/* ---- De-duplication ----------------------------------------------------- */

#define VELQUIST_DEDUPE_FULL          0
#define VELQUIST_DEDUPE_NEW           1
#define VELQUIST_DEDUPE_NEW_BOTH_WAYS 2

/* done of total probes, after each batch committed to the store's journal;
 * a value other than 0 stops the run there (VELQUIST_STORE_STOPPED). */
typedef int32_t (*VelquistDedupeProgress)(int64_t done, int64_t total, void* context);

typedef struct VelquistDedupeOptions {
    int32_t level;       /* 0..7; -1: 3 for a new run, the run's own when resumed      */
    int32_t new_only;    /* the records added since the last finished dedupe only      */
    int32_t both_ways;   /* with new_only: older records searched again against the new */
    int32_t resume;      /* continue the run recorded (at its level; of its kind)       */
    int32_t threads;     /* 0: every core                                               */
    VelquistDedupeProgress progress;   /* null: none */
    void* context;
} VelquistDedupeOptions;

typedef struct VelquistStorePair {
    int64_t a, b;                 /* ids, a < b */
    int32_t score_ab, score_ba;   /* capped at 2047 */
} VelquistStorePair;

/* A finished dedupe, as velquist dedupe --store gives it. */
typedef struct VelquistStoreDedupe {
    int32_t level;
    int32_t kind;                 /* VELQUIST_DEDUPE_* */
    int64_t new_after;            /* ids above it were the new records (0 for a full run) */
    int64_t new_records;
    int64_t records, shard_size;
    int64_t pair_count;
    const VelquistStorePair* pairs;       /* sorted by a then b */
    int64_t limited_count;                /* probes whose search stopped at the 200th match */
    const int64_t* limited_ids;
    const int64_t* limited_ends;          /* shards of probe k: limited_shards[ends[k-1] .. ends[k]) */
    const int32_t* limited_shards;
    int64_t group_count;                  /* the groups the pairs connect, in the order of their first member */
    const int64_t* group_ends;            /* members of group k: members[ends[k-1] .. ends[k]), ascending */
    const int64_t* group_members;
    VelquistByteList member_names;        /* the name of each of group_members */
    int64_t malformed_count;              /* malformed records: they find nothing and are found by nothing */
    const int64_t* malformed_ids;
    VelquistByteList malformed_reasons;
} VelquistStoreDedupe;

/* Every duplicate pair of the store, the run recorded in it as velquist
 * dedupe --store records it: one dedupe of a store at a time (it holds
 * STORE.lock), its progress committed in batches (a resumed run gives what
 * an uninterrupted one gives), and a finished run marks the store deduped
 * through its highest id, where the next new_only run begins. */
VELQUIST_GALLERY_API int32_t Velquist_Store_Dedupe(VelquistStore* store, const VelquistDedupeOptions* options,
                                                   VelquistStoreDedupe** out);
VELQUIST_GALLERY_API void Velquist_Store_Dedupe_Free(VelquistStoreDedupe* dedupe);

/* ---- Damage --------------------------------------------------------------- */

/* Every check of velquist store check, of the file at path, read around
 * damage (reads only). */
typedef struct VelquistStoreCheck {
    int32_t sound;                 /* every check holds */
    VelquistByteList integrity;    /* SQLite's integrity check: one line "ok" when sound */
    VelquistByteList header;       /* what is wrong with the header or the store row (0 or 1 item) */
    int32_t format_version;        /* 0 when it cannot be read */
    int64_t shard_size;            /* 0 when it cannot be read */
    int64_t generation;
    int64_t sequence;              /* the highest id ever given; -1 when it cannot be read */
    VelquistByteList created;      /* 1 item */
    int64_t intact_count;          /* records whose size, name and checksum hold, id order */
    const int64_t* intact_ids;
    VelquistByteList intact_names;
    VelquistByteList intact_malformed;   /* why each is malformed; empty when well-formed */
    int64_t damaged_count;         /* records, or ranges of ids, that do not hold */
    const int64_t* damaged_first_ids;
    const int64_t* damaged_last_ids;
    VelquistByteList damaged_names;      /* as far as it could be read; empty when unknown */
    VelquistByteList damaged_what;
    VelquistByteList names;        /* what is wrong with the names */
    VelquistByteList journal;      /* what is wrong with the dedupe journal */
    VelquistByteList journal_state;      /* 1 item: "none recorded", "level 3, ..." */
    VelquistByteList journal_lock;       /* 0 or 1 item: who the lock row names */
} VelquistStoreCheck;
/* VELQUIST_STORE_FAILED only when path cannot be opened as an SQLite file
 * at all; a damaged store is a check that is not sound. */
VELQUIST_GALLERY_API int32_t Velquist_Store_Check(const char* path, VelquistStoreCheck** out);
VELQUIST_GALLERY_API void Velquist_Store_Check_Free(VelquistStoreCheck* check);

/* Copies every intact, well-formed record of the store at from, with its
 * id, name, source and time, into a new store at to (which must not exist;
 * the same shard size, the id sequence carried over); what is left out is
 * listed. */
typedef struct VelquistStoreSalvage {
    int64_t copied;
    int64_t shard_size;            /* the new store's */
    int32_t shard_size_unknown;    /* the old one's could not be read: 100,000 */
    int64_t left_out_count;
    const int64_t* left_out_first_ids;
    const int64_t* left_out_last_ids;
    VelquistByteList left_out_names;
    VelquistByteList left_out_what;
} VelquistStoreSalvage;
VELQUIST_GALLERY_API int32_t Velquist_Store_Salvage(const char* from, const char* to, VelquistStoreSalvage** out);
VELQUIST_GALLERY_API void Velquist_Store_Salvage_Free(VelquistStoreSalvage* salvage);

/* ---- The rest ------------------------------------------------------------- */

/* The reason of the last error on this thread; "" after a success. */
VELQUIST_GALLERY_API const char* Velquist_Store_Error(void);

/* The checksum a store keeps of a record and its name: zlib's CRC-32 of the
 * name's bytes, one 0 byte and the 512 record bytes. */
VELQUIST_GALLERY_API uint32_t Velquist_Store_Record_Checksum(const char* name, int64_t name_bytes, const void* record);

#ifdef __cplusplus
}
#endif

#endif /* VELQUIST_GALLERY_H */
