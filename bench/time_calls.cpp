// Times whole calls of Velquist through the public header alone, so that the
// same source builds against the library of any commit:
//
//   velquist_bench_calls PROBE GALLERY COUNT CALLS [LEVEL]
//
// PROBE and GALLERY are files of 512-byte records; the first record of
// PROBE is searched for in the first COUNT records of GALLERY, CALLS times,
// at LEVEL (default 7). Prints one line a call, "call MS STATUS MATCHES".
// Exits 0 when every call ran to its end (status 0, fewer than 200
// matches), 1 when one did not, 2 on a bad argument or file.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "velquist.h"

namespace {

bool Read_Records(const char* path, std::vector<unsigned char>& bytes) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    unsigned char buffer[1 << 16];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    const bool ok = !std::ferror(f) && !bytes.empty() && bytes.size() % VELQUIST_RECORD_BYTES == 0;
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "usage: velquist_bench_calls PROBE GALLERY COUNT CALLS [LEVEL]\n");
        return 2;
    }
    std::vector<unsigned char> probe, gallery;
    if (!Read_Records(argv[1], probe) || !Read_Records(argv[2], gallery)) {
        std::fprintf(stderr, "velquist_bench_calls: %s or %s is no file of whole records\n", argv[1], argv[2]);
        return 2;
    }
    const long count = std::strtol(argv[3], nullptr, 10), calls = std::strtol(argv[4], nullptr, 10);
    const long level = argc == 6 ? std::strtol(argv[5], nullptr, 10) : 7;
    if (count < 1 || count > long(gallery.size() / VELQUIST_RECORD_BYTES) || calls < 1 || level < 0) {
        std::fprintf(stderr, "velquist_bench_calls: COUNT must be 1..%zu, CALLS and LEVEL positive\n",
                     gallery.size() / VELQUIST_RECORD_BYTES);
        return 2;
    }
    int32_t found[VELQUIST_MAX_RESULTS];
    bool whole = true;
    for (long c = 0; c < calls; ++c) {
        int32_t matches = 0;
        const auto start = std::chrono::steady_clock::now();
        const int32_t status = Velquist(probe.data(), gallery.data(), int32_t(count), uint32_t(level), found, &matches);
        const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - start;
        std::printf("call %.3f %d %d\n", ms.count(), int(status), int(matches));
        whole = whole && status == VELQUIST_OK && matches < VELQUIST_MAX_RESULTS;
    }
    return whole ? 0 : 1;
}
