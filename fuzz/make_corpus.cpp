// Writes the seed corpus of the search fuzz target: each file is a level
// byte, a probe and a few gallery records, drawn from hostile and valid
// records.  Usage: velquist_fuzz_corpus DIR
#include <cstdio>
#include <string>
#include <vector>

#include "tests/hostile_records.h"
#include "tools/synthetic.h"

using namespace velquist;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::vector<TemplateRecord> records = test::Hostile_Records(1);
    synth::Rng rng{2};
    const synth::Finger finger = synth::Make_Finger(rng, 40);
    const synth::ImpressionNoise noise;
    for (int k = 0; k < 4; ++k) records.push_back(synth::To_Record(synth::Make_Impression(finger, rng, noise)));
    const TemplateRecord valid = records.back();

    int written = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        // The hostile record as probe against valid ones, and as gallery
        // record against a valid probe.
        for (int as_probe = 0; as_probe < 2; ++as_probe) {
            const std::string path = std::string(argv[1]) + "/seed_" + std::to_string(i) + "_" + std::to_string(as_probe);
            FILE* f = std::fopen(path.c_str(), "wb");
            if (!f) { std::perror(path.c_str()); return 1; }
            const uint8_t level = uint8_t(i % 8);
            std::fwrite(&level, 1, 1, f);
            const TemplateRecord& first = as_probe ? records[i] : valid;
            const TemplateRecord& second = as_probe ? valid : records[i];
            std::fwrite(&first, sizeof first, 1, f);
            std::fwrite(&second, sizeof second, 1, f);
            std::fwrite(&records[(i + 1) % records.size()], sizeof(TemplateRecord), 1, f);
            std::fclose(f);
            ++written;
        }
    }
    std::printf("%d seed inputs written to %s\n", written, argv[1]);
    return 0;
}
