// A small duplicate search on generated templates: a gallery of unrelated
// fingers with a few impressions of the probe's finger planted in it.
//   velquist_demo [gallery_size] [seed]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "tools/synthetic.h"
#include "velquist.h"

// Plants impressions of one generated finger in a gallery of others, searches it with a further
// impression of that finger, and prints which matches were planted. Gallery and probe follow from
// the seed, so a run can be repeated. The exit code is 2 for a size out of range, which includes
// text that atoi reads as 0, and 1 for a negative status other than VELQUIST_RESULT_LIMIT.
int main(int argc, char** argv) {
    using namespace velquist;
    const int size = argc > 1 ? std::atoi(argv[1]) : 20000;
    const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2026;
    if (size < 10 || size > VELQUIST_MAX_GALLERY) {
        std::fprintf(stderr, "gallery size must be 10..%d\n", VELQUIST_MAX_GALLERY);
        return 2;
    }
    std::vector<TemplateRecord> gallery = synth::Make_Gallery(seed, size);
    // Another seed than the gallery's, so the probe's finger does not come from the same draws.
    synth::Rng rng{seed ^ 0x5EED};
    const synth::Finger finger = synth::Make_Finger(rng, 45);
    const synth::ImpressionNoise noise;
    const TemplateRecord probe = synth::To_Record(synth::Make_Impression(finger, rng, noise));
    std::set<int> planted;
    for (int k = 0; k < 5; ++k) {
        // The same position can be drawn twice; the later impression then replaces the earlier,
        // and the set holds fewer than five. The totals below therefore use planted.size().
        const int at = rng.Uniform(0, size - 1);
        gallery[size_t(at)] = synth::To_Record(synth::Make_Impression(finger, rng, noise));
        planted.insert(at);
    }

    int32_t indices[VELQUIST_MAX_RESULTS];
    int32_t count = 0;
    const auto start = std::chrono::steady_clock::now();
    const int32_t status = Velquist(&probe, gallery.data(), size, 3, indices, &count);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    std::printf("gallery: %d generated templates, %zu impressions of the probe's finger planted at", size,
                planted.size());
    for (int p : planted) std::printf(" %d", p);
    std::printf("\nsearch at level 3 (score above 180): status %d, %d match(es) in %.1f ms\n", status, count, ms);
    int found = 0;
    for (int i = 0; i < count; ++i) {
        const bool true_duplicate = planted.count(indices[i]) != 0;
        // Adds 1 for a planted position and 0 otherwise, so count - found is the number of other
        // matches.
        found += true_duplicate;
        std::printf("  position %d%s\n", indices[i], true_duplicate ? "  (planted)" : "  (not planted)");
    }
    std::printf("found %d of %zu planted, %d other\n", found, planted.size(), count - found);
    return status < 0 && status != VELQUIST_RESULT_LIMIT ? 1 : 0;
}
