// Writes the case file that windows/conformance.c replays against the DLL:
// galleries, probes and arguments, with the native build's results.
//   velquist_windows_cases cases.bin
#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/hostile_records.h"
#include "tools/synthetic.h"
#include "velquist.h"

using namespace velquist;

namespace {

// One call to replay. gallery_id selects the stored gallery, while gallery_count is the argument
// passed and may differ from that gallery's real size.
struct Case {
    int32_t gallery_id, gallery_count;
    uint32_t level, flags;
    TemplateRecord probe;
};

// Appends the bytes as they lie in memory, so the file is little-endian when this runs on a
// little-endian machine.
void Put(std::vector<uint8_t>& out, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}
void Put32(std::vector<uint8_t>& out, uint32_t v) { Put(out, &v, 4); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s cases.bin\n", argv[0]);
        return 2;
    }
    // The fixed seed and the fixed order of draws below make each run build the same inputs.
    synth::Rng rng{1234};
    const synth::ImpressionNoise noise;
    std::vector<synth::Finger> fingers;
    for (int f = 0; f < 3; ++f) fingers.push_back(synth::Make_Finger(rng, 40 + 5 * f));
    const std::vector<TemplateRecord> hostile = test::Hostile_Records(9);

    std::vector<std::vector<TemplateRecord>> galleries;
    galleries.push_back(synth::Make_Gallery(21, 300));
    // Plants impressions of the known fingers at 0, 11, 22 and so on, giving the probes related
    // records to find; slot 11 takes finger 2 and slot 22 finger 1.
    for (size_t k = 0; k < 300; k += 11) {
        galleries[0][k] = synth::To_Record(synth::Make_Impression(fingers[k % 3], rng, noise));
    }
    // Must follow the loop above, since the slots can coincide: k = 4 lands on 33, which already
    // holds an impression. As 7 and 300 share no factor, the first 300 values of k reach distinct
    // slots.
    for (size_t k = 0; k < hostile.size(); ++k) galleries[0][(k * 7 + 5) % 300] = hostile[k];
    galleries.push_back(synth::Make_Gallery(22, 30000));
    // 301 leaves remainder 1 when divided by 3, so the planted fingers alternate 0, 1, 2.
    for (size_t k = 0; k < 30000; k += 301) {
        galleries[1][k] = synth::To_Record(synth::Make_Impression(fingers[k % 3], rng, noise));
    }
    const TemplateRecord copy = synth::To_Record(fingers[0].minutiae);
    galleries.push_back(std::vector<TemplateRecord>(250, copy));

    std::vector<Case> cases;
    std::vector<TemplateRecord> probes;
    for (int f = 0; f < 3; ++f) probes.push_back(synth::To_Record(synth::Make_Impression(fingers[size_t(f)], rng, noise)));
    probes.push_back(hostile[3]);    // malformed
    probes.push_back(hostile[25]);   // decodable, hostile descriptors
    for (size_t p = 0; p < probes.size(); ++p) {
        // The modulo keeps the level in 0..7 and varies it between cases: p = 2 with n = 50 gives
        // 52 % 8 = 4.
        for (int32_t n : {1, 50, 300}) cases.push_back({0, n, uint32_t(p + n) % 8, 0, probes[p]});
        cases.push_back({1, 29999, uint32_t(p % 8), 0, probes[p]});
        cases.push_back({1, 30000, uint32_t((p + 3) % 8), 0, probes[p]});
    }
    cases.push_back({2, 250, 7, 0, copy});   // the result limit
    // The replay program accepts at most 200 indices per case, so 250 identical records and then
    // 199 fall on either side of that limit.
    cases.push_back({2, 199, 7, 0, copy});
    // Each value sets a single bit, so each case passes one null pointer and leaves the other
    // three valid.
    for (uint32_t flags : {1u, 2u, 4u, 8u}) cases.push_back({0, 10, 0, flags, probes[0]});
    cases.push_back({0, 0, 0, 0, probes[0]});
    cases.push_back({0, -5, 0, 0, probes[0]});
    cases.push_back({0, 100001, 0, 0, probes[0]});
    // 8 is the first level above the 0..7 used in the cases before it.
    cases.push_back({0, 10, 8, 0, probes[0]});
    cases.push_back({0, 10, 0xFFFFFFFFu, 0, probes[0]});

    std::vector<uint8_t> out;
    Put(out, "VQCASES1", 8);
    Put32(out, uint32_t(galleries.size()));
    for (const auto& g : galleries) {
        Put32(out, uint32_t(g.size()));
        Put(out, g.data(), g.size() * sizeof(TemplateRecord));
    }
    Put32(out, uint32_t(cases.size()));
    for (const Case& c : cases) {
        int32_t indices[VELQUIST_MAX_RESULTS];
        int32_t count = 0;
        const std::vector<TemplateRecord>& g = galleries[size_t(c.gallery_id)];
        const int32_t status = Velquist((c.flags & 1) ? nullptr : &c.probe, (c.flags & 2) ? nullptr : g.data(),
                                        c.gallery_count, c.level, (c.flags & 4) ? nullptr : indices,
                                        (c.flags & 8) ? nullptr : &count);
        // With count at 0 no indices are written, so the unset array stays out of the file when
        // the call is refused.
        if (status == VELQUIST_BAD_ARGUMENT || status == VELQUIST_NO_MEMORY) count = 0;
        // The field order and widths must match the sequence of Take calls in
        // windows/conformance.c, which reads the cases back to back with no separators.
        Put32(out, uint32_t(c.gallery_id));
        Put32(out, uint32_t(c.gallery_count));
        Put32(out, c.level);
        Put32(out, c.flags);
        Put(out, &c.probe, sizeof c.probe);
        Put32(out, uint32_t(status));
        Put32(out, uint32_t(count));
        // Writes just the reported indices, so cases differ in length and the reader relies on the
        // count before them.
        Put(out, indices, size_t(count) * 4);
    }
    FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size()) {
        std::perror(argv[1]);
        return 1;
    }
    std::fclose(f);
    std::printf("%zu cases over %zu galleries written to %s\n", cases.size(), galleries.size(), argv[1]);
    return 0;
}
