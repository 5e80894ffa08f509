/*
 * Links to velquist.dll through its import library velquist.lib, as an
 * integrator including velquist.h would, and makes two calls: a rejected
 * argument and a one-record gallery holding a malformed record.
 * Prints "2 passed, 0 failed" when both give the expected status.
 */
#include <stdio.h>
#include <string.h>

#include "velquist.h"

int main(void) {
    unsigned char probe[VELQUIST_RECORD_BYTES], gallery[VELQUIST_RECORD_BYTES];
    int32_t out[VELQUIST_MAX_RESULTS], count = -7;
    int failed = 0;
    memset(probe, 0, sizeof probe);
    memset(gallery, 0, sizeof gallery);
    if (Velquist(probe, gallery, 1, 8, out, &count) != VELQUIST_BAD_ARGUMENT || count != -7) ++failed;
    if (Velquist(probe, gallery, 1, 0, out, &count) != VELQUIST_OK || count != 0) ++failed;
    printf("linked through the import library: %d passed, %d failed\n", 2 - failed, failed);
    return failed ? 1 : 0;
}
