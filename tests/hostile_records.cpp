/*
 * Builds a fixed sequence of named records, most of them a well-formed record with one thing
 * spoiled. Minutiae are spoiled before the record is built, while the two count bytes are
 * overwritten afterwards, so that they can disagree with the contents. The seed affects only the
 * random records at the end. The plain list is taken from the named one, so an index means the
 * same record in both.
 */
#include "tests/hostile_records.h"

#include <cstring>
#include <string>
#include <utility>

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
    // Rows of eight: with spacing 16, j = 9 lands at (116, 116) with direction 333 % 240 = 93 and
    // kind 2.
    for (int j = 0; j < count; ++j) m.push_back({100 + spacing * (j % 8), 100 + spacing * (j / 8), (j * 37) % 240, 1 + j % 2});
    return m;
}

// A descriptor entry with every field at its largest 4- or 5-bit value.
D Extreme_Descriptor(int direction_code, int minutia_direction) {
    return D{{direction_code, direction_code, direction_code}, {15, 15, 15}, {15, 15, 15}, minutia_direction};
}

}  // namespace

std::vector<NamedRecord> Named_Hostile_Records(uint64_t seed) {
    std::vector<NamedRecord> out;
    auto add = [&out](std::string name, HostileKind kind, const TemplateRecord& r) {
        out.push_back(NamedRecord{std::move(name), kind, r});
    };
    const HostileKind MINUTIAE = HostileKind::MINUTIAE;
    synth::Rng rng{seed};
    const std::vector<M> dense = Grid(60, 16);   // 60 minutiae, far more than 200 pairs

    add("all_zero", MINUTIAE, Filled(0x00));
    add("all_ff", MINUTIAE, Filled(0xFF));
    for (int count : {0, 1, 5, 61, 100, 255}) {
        TemplateRecord r = Record(Grid(60, 30));
        // The record still holds 60 minutiae; only its stated count changes.
        r.bytes[3] = uint8_t(count);
        add("count_" + std::to_string(count), MINUTIAE, r);
    }
    for (int kind : {0, 3}) {
        for (int at : {0, 7, 59}) {
            // A fresh copy each time keeps a single bad minutia per record, here at the first,
            // eighth or last place.
            std::vector<M> m = dense;
            m[size_t(at)].kind = kind;
            add("kind_" + std::to_string(kind) + "_at_" + std::to_string(at), MINUTIAE, Record(m));
        }
    }
    // Directions run 0..239, so 240 is the first value out of range and 255 the largest a byte
    // holds.
    for (int direction : {240, 247, 255}) {
        std::vector<M> m = dense;
        m[30].direction = direction;
        add("direction_" + std::to_string(direction), MINUTIAE, Record(m));
    }
    add("dense_grid", MINUTIAE, Record(dense));
    add("coincident", MINUTIAE, Record(std::vector<M>(60, M{300, 300, 10, 1})));
    add("all_too_close", MINUTIAE, Record(Grid(40, 2)));   // all closer than 15
    add("all_too_far", MINUTIAE, Record(Grid(6, 300)));    // all farther than 200
    {
        // The last two points lie one unit from the first two corners, giving very short distances
        // beside the longest ones.
        std::vector<M> corners = {{-256, -256, 0, 1}, {767, 767, 239, 2}, {-256, 767, 120, 1},
                                  {767, -256, 60, 2}, {-256, -255, 1, 1}, {766, 767, 2, 2}};
        add("range_corners", MINUTIAE, Record(corners));
    }
    // Descriptor blocks: counts 0, 20 and 255 over plausible entries, and
    // entries with fields the probe never produces.
    for (int count : {0, 19, 20, 255}) {
        std::vector<D> d(19, D{{3, 10, 20}, {2, 9, 12}, {1, 4, 8}, 100});
        TemplateRecord r = Record(dense, d);
        // The block always has 19 entries, so 19 is the one count here that agrees with it.
        r.bytes[370] = uint8_t(count);
        add("descriptor_count_" + std::to_string(count), HostileKind::DESCRIPTORS, r);
    }
    // Code 29 and directions 0 and 239 are the last good values or ends of the range, so good and
    // bad fields meet in every combination.
    for (int code : {29, 30, 31}) {
        for (int direction : {0, 239, 240, 255}) {
            std::vector<D> d(19, Extreme_Descriptor(code, direction));
            add("descriptor_code_" + std::to_string(code) + "_direction_" + std::to_string(direction),
                HostileKind::DESCRIPTORS, Record(dense, d));
        }
    }
    // Random bytes, and valid records with random descriptor bytes.
    for (int k = 0; k < 24; ++k) {
        TemplateRecord r;
        for (uint8_t& b : r.bytes) b = uint8_t(rng.Next());
        // Odd k gets a plausible minutia count and every third k a plausible descriptor count: k =
        // 3 has both, k = 2 neither. These draws also advance the generator, so changing them
        // alters all later random records.
        if (k % 2) r.bytes[3] = uint8_t(rng.Uniform(6, 60));
        if (k % 3 == 0) r.bytes[370] = uint8_t(rng.Uniform(1, 19));
        add("random_" + std::to_string(k), HostileKind::RANDOM, r);
    }
    return out;
}

std::vector<TemplateRecord> Hostile_Records(uint64_t seed) {
    std::vector<TemplateRecord> out;
    for (const NamedRecord& n : Named_Hostile_Records(seed)) out.push_back(n.record);
    return out;
}

}  // namespace test
}  // namespace velquist
