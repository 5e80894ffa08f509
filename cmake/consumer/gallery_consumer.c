/* A C program on the installed store library: a store made, a record added
 * under a name that is not UTF-8, read back, checked, and the refusals a
 * caller gets. Built by install_test.cmake against the installed tree. */
#include <stdio.h>
#include <string.h>

#include "velquist_gallery.h"

/* Takes a store from creation to a final check at the path given as the only argument, which must
   hold no records beforehand, since one record is expected at the end. A call with an unexpected
   result ends the program through failed, whose 1 becomes the exit code; a wrong argument count
   gives 2. */
static int failed(const char* what, int32_t status) {
    fprintf(stderr, "%s: status %d: %s\n", what, (int)status, Velquist_Store_Error());
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    VelquistStoreOptions options;
    /* Options not named here stay zero. */
    memset(&options, 0, sizeof options);
    options.create = 1;
    VelquistStore* store = NULL;
    int32_t created = 0;
    int32_t status = Velquist_Store_Open(argv[1], &options, &store, &created);
    if (status != VELQUIST_STORE_OK) return failed("open", status);
    unsigned char record[512] = {0};
    const char name[] = "n\xff";
    /* The end offset of the name in the bytes: 2 counts "n" and 0xff, not the closing NUL. */
    const int64_t ends[1] = {2};
    VelquistByteList names = {1, ends, name};
    int64_t id = 0;
    if ((status = Velquist_Store_Add(store, record, &names, "c", &id)) != VELQUIST_STORE_OK) return failed("add", status);
    /* The same add must be refused; the count of 1 below shows that it stored nothing. */
    if (Velquist_Store_Add(store, record, &names, "c", &id) != VELQUIST_STORE_FAILED) return failed("add again", 0);
    VelquistStoreRecords* held = NULL;
    if ((status = Velquist_Store_Records(store, 0, &held)) != VELQUIST_STORE_OK) return failed("records", status);
    /* Must be worked out before the records are freed. */
    const int back = held->count == 1 && held->ids[0] == id && held->names.ends[0] == 2 &&
                     memcmp(held->names.bytes, name, 2) == 0;
    Velquist_Store_Records_Free(held);
    Velquist_Store_Close(store);
    VelquistStoreCheck* check = NULL;
    if ((status = Velquist_Store_Check(argv[1], &check)) != VELQUIST_STORE_OK) return failed("check", status);
    const int sound = check->sound && check->intact_count == 1;
    Velquist_Store_Check_Free(check);
    if (Velquist_Store_Open(NULL, &options, &store, NULL) != VELQUIST_STORE_BAD_ARGUMENT) return failed("null", 0);
    printf("created %d, id %lld, read back %d, sound %d\n", (int)created, (long long)id, back, sound);
    return back && sound ? 0 : 1;
}
