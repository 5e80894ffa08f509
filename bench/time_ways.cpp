// Times whole searches of one probe in one gallery, each way of searching in
// turn, for scripts/bench_peer.sh:
//
//   velquist_bench_ways PROBE GALLERY COUNT CALLS WAY...
//   velquist_bench_ways --forms
//
// PROBE and GALLERY are files of 512-byte records; the first record of
// PROBE is searched for in the first COUNT records of GALLERY at level 7,
// CALLS times each WAY, in the order given:
//   plain        Velquist, on the caller's thread
//   parallel:N   Velquist_Search_Parallel over N threads (0: every core)
//   prepared:N   Velquist_Gallery_Search over N threads, on the gallery
//                prepared once before the first call (not timed)
// Prints one line a call, "WAY MS STATUS MATCHES". Exits 0 when every call
// ran to its end (status 0, fewer than 200 matches), 1 when one did not, 2
// on a bad argument or file, or a VELQUIST_KERNEL that names no form this
// processor runs. Like the program, it honours VELQUIST_KERNEL (portable,
// sse2, avx2 or avx512: the form of the vector loops); --forms prints the
// forms that run here, space-separated, widest last. Linked with the static
// libraries, so that it can choose the form; the calls are the libraries'
// own functions.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "enrol/kernel_choice.h"
#include "velquist.h"
#include "velquist_enrol.h"

namespace {

constexpr uint32_t LEVEL = 7;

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

enum Kind { PLAIN, PARALLEL, PREPARED };

struct Way {
    std::string text;
    Kind kind;
    int32_t threads;
};

// "plain", "parallel:N" or "prepared:N"; false for anything else.
bool Parse_Way(const char* text, Way& way) {
    way.text = text;
    way.threads = 1;
    if (std::strcmp(text, "plain") == 0) {
        way.kind = PLAIN;
        return true;
    }
    const char* colon = std::strchr(text, ':');
    if (!colon) return false;
    const std::string name(text, colon);
    if (name == "parallel")
        way.kind = PARALLEL;
    else if (name == "prepared")
        way.kind = PREPARED;
    else
        return false;
    char* end = nullptr;
    const long threads = std::strtol(colon + 1, &end, 10);
    if (end == colon + 1 || *end || threads < 0 || threads > 1024) return false;
    way.threads = int32_t(threads);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--forms") == 0) {
        std::string names;
        for (char c : velquist::Running_Kernel_Form_Names())
            if (c != ',') names += c;
        std::printf("%s\n", names.c_str());
        return 0;
    }
    const char* form = std::getenv("VELQUIST_KERNEL");
    if (form && *form && velquist::Choose_Kernel_Form(form) != velquist::KERNEL_CHOSEN) {
        std::fprintf(stderr, "velquist_bench_ways: VELQUIST_KERNEL=%s is no form that runs here (%s)\n", form,
                     velquist::Running_Kernel_Form_Names().c_str());
        return 2;
    }
    if (argc < 6) {
        std::fprintf(stderr, "usage: velquist_bench_ways PROBE GALLERY COUNT CALLS WAY...\n"
                             "       WAY: plain, parallel:THREADS or prepared:THREADS (0: every core)\n");
        return 2;
    }
    std::vector<unsigned char> probe, gallery;
    if (!Read_Records(argv[1], probe) || !Read_Records(argv[2], gallery)) {
        std::fprintf(stderr, "velquist_bench_ways: %s or %s is no file of whole records\n", argv[1], argv[2]);
        return 2;
    }
    const long count = std::strtol(argv[3], nullptr, 10), calls = std::strtol(argv[4], nullptr, 10);
    if (count < 1 || count > long(gallery.size() / VELQUIST_RECORD_BYTES) || calls < 1) {
        std::fprintf(stderr, "velquist_bench_ways: COUNT must be 1..%zu, CALLS positive\n",
                     gallery.size() / VELQUIST_RECORD_BYTES);
        return 2;
    }
    std::vector<Way> ways;
    for (int k = 5; k < argc; ++k) {
        Way way;
        if (!Parse_Way(argv[k], way)) {
            std::fprintf(stderr, "velquist_bench_ways: %s is no way (plain, parallel:N, prepared:N)\n", argv[k]);
            return 2;
        }
        ways.push_back(way);
    }
    VelquistGallery* prepared = nullptr;
    bool whole = true;
    for (const Way& way : ways) {
        if (way.kind == PREPARED && !prepared) {
            const int32_t status = Velquist_Gallery_Prepare(gallery.data(), int32_t(count), 0, &prepared);
            if (status != VELQUIST_ENROL_OK) {
                std::fprintf(stderr, "velquist_bench_ways: Velquist_Gallery_Prepare returned %d\n", int(status));
                return 1;
            }
        }
        int32_t found[VELQUIST_MAX_RESULTS];
        for (long c = 0; c < calls; ++c) {
            int32_t matches = 0, status = 0;
            const auto start = std::chrono::steady_clock::now();
            switch (way.kind) {
            case PLAIN:
                status = Velquist(probe.data(), gallery.data(), int32_t(count), LEVEL, found, &matches);
                break;
            case PARALLEL:
                status = Velquist_Search_Parallel(probe.data(), gallery.data(), int32_t(count), LEVEL, found,
                                                  &matches, way.threads);
                break;
            case PREPARED:
                status = Velquist_Gallery_Search(prepared, probe.data(), LEVEL, found, &matches, way.threads);
                break;
            }
            const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - start;
            std::printf("%s %.3f %d %d\n", way.text.c_str(), ms.count(), int(status), int(matches));
            whole = whole && status == VELQUIST_OK && matches < VELQUIST_MAX_RESULTS;
        }
    }
    std::fflush(stdout);
    Velquist_Gallery_Free(prepared);
    return whole ? 0 : 1;
}
