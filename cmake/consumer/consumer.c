/* Writes a record from minutiae with the enrolment library, then finds it in
 * a gallery of itself and an empty record with the search. */
#include <stdio.h>
#include <string.h>

#include "velquist.h"
#include "velquist_enrol.h"

int main(void) {
    const VelquistMinutia minutiae[8] = {
        {100, 100, 0, 1, 0},   {140, 110, 30, 2, 0},  {180, 95, 60, 1, 0},  {120, 150, 90, 2, 0},
        {165, 160, 120, 1, 0}, {200, 140, 150, 2, 0}, {110, 200, 180, 1, 0}, {150, 210, 210, 2, 0},
    };
    unsigned char gallery[2 * VELQUIST_RECORD_BYTES];
    char message[VELQUIST_ENROL_MESSAGE_BYTES];
    memset(gallery, 0, sizeof gallery);
    if (Velquist_Write_Record(minutiae, 8, gallery + VELQUIST_RECORD_BYTES, message, sizeof message) !=
        VELQUIST_ENROL_OK) {
        fprintf(stderr, "record not written: %s\n", message);
        return 1;
    }
    int32_t found[VELQUIST_MAX_RESULTS];
    int32_t count = -1;
    const int32_t status = Velquist(gallery + VELQUIST_RECORD_BYTES, gallery, 2, 0, found, &count);
    if (status != VELQUIST_OK || count != 1 || found[0] != 1) {
        fprintf(stderr, "unexpected search result: status %d, %d matches\n", status, count);
        return 1;
    }
    printf("found the record at position %d\n", found[0]);
    return 0;
}
