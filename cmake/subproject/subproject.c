/* Built inside a consumer's tree with the libraries of add_subdirectory:
 * writes a record with the enrolment library and finds it at every level,
 * using the public header's named thresholds and score ceiling. */
#include <stdio.h>
#include <string.h>

#include "velquist.h"
#include "velquist_enrol.h"

/* VELQUIST_THRESHOLDS serves as an array's initialiser, so this copy is what lets the program read
   the thresholds by index. */
static const int32_t thresholds[VELQUIST_LEVELS] = VELQUIST_THRESHOLDS;

int main(void) {
    const VelquistMinutia minutiae[8] = {
        {100, 100, 0, 1, 0},   {140, 110, 30, 2, 0},  {180, 95, 60, 1, 0},  {120, 150, 90, 2, 0},
        {165, 160, 120, 1, 0}, {200, 140, 150, 2, 0}, {110, 200, 180, 1, 0}, {150, 210, 210, 2, 0},
    };
    unsigned char gallery[2 * VELQUIST_RECORD_BYTES];
    char message[VELQUIST_ENROL_MESSAGE_BYTES];
    uint32_t level;
    memset(gallery, 0, sizeof gallery);
    /* Ties entries 0 and 7 to their separately named macros and requires threshold 7 to lie
       strictly below the ceiling. The entries between them are not compared. */
    if (thresholds[0] != VELQUIST_THRESHOLD_0 || thresholds[7] != VELQUIST_THRESHOLD_7 ||
        VELQUIST_THRESHOLD_7 >= VELQUIST_SCORE_CEILING) {
        fprintf(stderr, "the thresholds are not those named\n");
        return 1;
    }
    /* The record goes into the second slot and the first stays zeroed, so a correct match is
       position 1. */
    if (Velquist_Write_Record(minutiae, 8, gallery + VELQUIST_RECORD_BYTES, message, sizeof message) !=
        VELQUIST_ENROL_OK) {
        fprintf(stderr, "record not written: %s\n", message);
        return 1;
    }
    /* Every level must return exactly one match, the written record; also finding the empty one
       would make the count 2. */
    for (level = 0; level < VELQUIST_LEVELS; ++level) {
        int32_t found[VELQUIST_MAX_RESULTS];
        /* Starts at -1, so a count the search never set fails the check below. */
        int32_t count = -1;
        const int32_t status = Velquist(gallery + VELQUIST_RECORD_BYTES, gallery, 2, level, found, &count);
        if (status != VELQUIST_OK || count != 1 || found[0] != 1) {
            fprintf(stderr, "level %u: status %d, %d matches\n", (unsigned)level, status, count);
            return 1;
        }
    }
    printf("found at every level, thresholds %d..%d, ceiling %d\n", thresholds[0], thresholds[VELQUIST_LEVELS - 1],
           VELQUIST_SCORE_CEILING);
    return 0;
}
