/*
 * Conformance of velquist.dll: loads it with LoadLibrary, finds Velquist with
 * GetProcAddress, calls it through a __stdcall pointer on every case of a
 * file of expected results written by the native tests, and checks status,
 * count and indices, and that the callee removed its 24 bytes of arguments.
 *
 *   conformance.exe velquist.dll cases.bin
 *
 * Case file (little-endian): "VQCASES1", u32 gallery count G, then per
 * gallery u32 n and n records of 512 bytes; u32 case count C, then per case
 * i32 gallery id, i32 gallery_count argument, u32 level, u32 flags (bit 0:
 * null probe, 1: null gallery, 2: null out_indices, 3: null out_count), the
 * probe record, i32 expected status, i32 expected count, that many i32
 * expected indices.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

typedef int32_t(__stdcall* VelquistFn)(const void*, const void*, int32_t, uint32_t, int32_t*, int32_t*);

static uint8_t* data;
static size_t size, at;

static int Take(void* out, size_t n) {
    if (size - at < n) return 0;
    memcpy(out, data + at, n);
    at += n;
    return 1;
}

/* Calls through the pointer and reports the stack pointer before and after:
 * a __stdcall callee leaves it where it was before the arguments were pushed. */
static int32_t Call(VelquistFn fn, const void* p, const void* g, int32_t n, uint32_t level, int32_t* out,
                    int32_t* count, int* stack_balanced) {
    uintptr_t before, after;
    int32_t status;
    __asm__ volatile("movl %%esp, %0" : "=r"(before));
    status = fn(p, g, n, level, out, count);
    __asm__ volatile("movl %%esp, %0" : "=r"(after));
    *stack_balanced = before == after;
    return status;
}

int main(int argc, char** argv) {
    HMODULE dll;
    VelquistFn fn;
    FILE* f;
    uint32_t galleries, cases, i;
    uint8_t** gallery_data;
    uint32_t* gallery_sizes;
    int failures = 0;
    char magic[8];

    if (argc != 3) {
        fprintf(stderr, "usage: %s velquist.dll cases.bin\n", argv[0]);
        return 2;
    }
    dll = LoadLibraryA(argv[1]);
    if (!dll) { fprintf(stderr, "LoadLibrary(%s) failed: %lu\n", argv[1], GetLastError()); return 1; }
    fn = (VelquistFn)(void*)GetProcAddress(dll, "Velquist");
    if (!fn) { fprintf(stderr, "GetProcAddress(Velquist) failed\n"); return 1; }
    if (GetProcAddress(dll, "_Velquist@24") || GetProcAddress(dll, "Velquist@24")) {
        fprintf(stderr, "the export is decorated\n");
        return 1;
    }

    f = fopen(argv[2], "rb");
    if (!f) { perror(argv[2]); return 1; }
    fseek(f, 0, SEEK_END);
    size = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    data = (uint8_t*)malloc(size);
    if (!data || fread(data, 1, size, f) != size) { fprintf(stderr, "cannot read %s\n", argv[2]); return 1; }
    fclose(f);

    if (!Take(magic, 8) || memcmp(magic, "VQCASES1", 8) != 0 || !Take(&galleries, 4)) {
        fprintf(stderr, "%s: not a case file\n", argv[2]);
        return 1;
    }
    gallery_data = (uint8_t**)calloc(galleries, sizeof *gallery_data);
    gallery_sizes = (uint32_t*)calloc(galleries, sizeof *gallery_sizes);
    for (i = 0; i < galleries; ++i) {
        if (!Take(&gallery_sizes[i], 4) || size - at < (size_t)gallery_sizes[i] * 512) {
            fprintf(stderr, "%s: truncated gallery %u\n", argv[2], i);
            return 1;
        }
        gallery_data[i] = data + at;
        at += (size_t)gallery_sizes[i] * 512;
    }
    if (!Take(&cases, 4)) { fprintf(stderr, "%s: no case count\n", argv[2]); return 1; }

    for (i = 0; i < cases; ++i) {
        int32_t gallery_id, gallery_count, want_status, want_count, out[201], count = -7, status, k;
        uint32_t level, flags;
        uint8_t probe[512];
        int32_t want[200];
        int balanced = 0, ok;
        if (!Take(&gallery_id, 4) || !Take(&gallery_count, 4) || !Take(&level, 4) || !Take(&flags, 4) ||
            !Take(probe, 512) || !Take(&want_status, 4) || !Take(&want_count, 4) || want_count < 0 ||
            want_count > 200 || !Take(want, 4 * (size_t)want_count) || gallery_id < 0 ||
            (uint32_t)gallery_id >= galleries) {
            fprintf(stderr, "%s: bad case %u\n", argv[2], i);
            return 1;
        }
        for (k = 0; k < 201; ++k) out[k] = -7;
        status = Call(fn, (flags & 1) ? NULL : probe, (flags & 2) ? NULL : gallery_data[gallery_id], gallery_count,
                      level, (flags & 4) ? NULL : out, (flags & 8) ? NULL : &count, &balanced);
        ok = balanced && status == want_status && out[200] == -7;
        if (want_status == -1 || want_status == -2) {
            ok = ok && count == -7 && out[0] == -7;
        } else {
            ok = ok && count == want_count && memcmp(out, want, 4 * (size_t)want_count) == 0;
        }
        printf("case %2u: gallery %d of %6d, level %u: status %d, %d match(es)%s%s\n", i, gallery_id, gallery_count,
               level, status, status == -1 ? 0 : count, balanced ? "" : ", STACK NOT BALANCED",
               ok ? "" : "  <-- differs from the native build");
        failures += !ok;
    }
    printf("%u passed, %d failed\n", cases - failures, failures);
    return failures ? 1 : 0;
}
