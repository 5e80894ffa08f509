#include "tests/hostile_records.h"

#include <cstring>

#include "tests/record_builder.h"
#include "tools/synthetic.h"

namespace velquist {
namespace test {
namespace {

TemplateRecord Filled(uint8_t byte) {
    TemplateRecord r;
    std::memset(r.bytes, byte, sizeof r.bytes);
    return r;
}

std::vector<M> Grid(int count, int spacing) {
    std::vector<M> m;
    for (int j = 0; j < count; ++j) m.push_back({100 + spacing * (j % 8), 100 + spacing * (j / 8), (j * 37) % 240, 1 + j % 2});
    return m;
}

// A descriptor entry with every field at its largest 4- or 5-bit value.
D Extreme_Descriptor(int direction_code, int minutia_direction) {
    return D{{direction_code, direction_code, direction_code}, {15, 15, 15}, {15, 15, 15}, minutia_direction};
}

}  // namespace

std::vector<TemplateRecord> Hostile_Records(uint64_t seed) {
    std::vector<TemplateRecord> out;
    synth::Rng rng{seed};
    const std::vector<M> dense = Grid(60, 16);   // 60 minutiae, far more than 200 pairs

    out.push_back(Filled(0x00));
    out.push_back(Filled(0xFF));
    for (int count : {0, 1, 5, 61, 100, 255}) {
        TemplateRecord r = Record(Grid(60, 30));
        r.bytes[3] = uint8_t(count);
        out.push_back(r);
    }
    for (int kind : {0, 3}) {
        for (int at : {0, 7, 59}) {
            std::vector<M> m = dense;
            m[size_t(at)].kind = kind;
            out.push_back(Record(m));
        }
    }
    for (int direction : {240, 247, 255}) {
        std::vector<M> m = dense;
        m[30].direction = direction;
        out.push_back(Record(m));
    }
    out.push_back(Record(dense));
    out.push_back(Record(std::vector<M>(60, M{300, 300, 10, 1})));   // coincident
    out.push_back(Record(Grid(40, 2)));                              // all closer than 15
    out.push_back(Record(Grid(6, 300)));                             // all farther than 200
    {
        std::vector<M> corners = {{-256, -256, 0, 1}, {767, 767, 239, 2}, {-256, 767, 120, 1},
                                  {767, -256, 60, 2}, {-256, -255, 1, 1}, {766, 767, 2, 2}};
        out.push_back(Record(corners));
    }
    // Descriptor blocks: counts 0, 20 and 255 over plausible entries, and
    // entries with fields the probe never produces.
    for (int count : {0, 19, 20, 255}) {
        std::vector<D> d(19, D{{3, 10, 20}, {2, 9, 12}, {1, 4, 8}, 100});
        TemplateRecord r = Record(dense, d);
        r.bytes[370] = uint8_t(count);
        out.push_back(r);
    }
    for (int code : {29, 30, 31}) {
        for (int direction : {0, 239, 240, 255}) {
            std::vector<D> d(19, Extreme_Descriptor(code, direction));
            out.push_back(Record(dense, d));
        }
    }
    // Random bytes, and valid records with random descriptor bytes.
    for (int k = 0; k < 24; ++k) {
        TemplateRecord r;
        for (uint8_t& b : r.bytes) b = uint8_t(rng.Next());
        if (k % 2) r.bytes[3] = uint8_t(rng.Uniform(6, 60));
        if (k % 3 == 0) r.bytes[370] = uint8_t(rng.Uniform(1, 19));
        out.push_back(r);
    }
    return out;
}

}  // namespace test
}  // namespace velquist
