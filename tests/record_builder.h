// Readable fixtures: 512-byte records written byte by byte from lists of
// minutiae and descriptor entries, independently of the library's encoder.
#pragma once

#include <cstdint>
#include <vector>

#include "template/template_record.h"

namespace velquist {
namespace test {

struct M {
    int x, y, direction, kind;
    uint32_t feature_word = 0;
};

// Fields of one packed descriptor entry, as a LocalDescriptor holds them.
struct D {
    int direction[3];   // neighbour_direction, 5 bits each
    int bearing[3];     // neighbour_bearing, 4 bits
    int distance[3];    // neighbour_distance, 4 bits
    int minutia_direction;
};

// Writes minutia entry j; raw bits beyond the fields stay as given.
void Put_Minutia(TemplateRecord& record, int j, const M& m);

// A record holding the minutiae (count byte = their number) and, if given,
// the descriptor entries (count byte 370 = their number).
TemplateRecord Record(const std::vector<M>& minutiae, const std::vector<D>& descriptors = {});

// Writes descriptor entry i and sets nothing else.
void Put_Descriptor(TemplateRecord& record, int i, const D& d);

// Minutiae as a decoded set would hold them.
MinutiaSet Set(const std::vector<M>& minutiae);

}  // namespace test
}  // namespace velquist
