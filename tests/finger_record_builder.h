// Interchange records (ISO/IEC 19794-2:2005 and ANSI/INCITS 378-2004
// finger minutiae records) written field by field, independently of the
// readers, for the enrolment tests and the fuzz corpus.
#pragma once

#include <cstdint>
#include <vector>

namespace velquist {
namespace test {

struct RawM {
    int type, x, y, angle, quality;
};

struct View {
    std::vector<RawM> minutiae;
    std::vector<uint8_t> extended;   // the extended data after its length
    int position = 2, view_number = 0, impression = 0, quality = 70;
};

struct Header {
    int width = 300, height = 400, x_resolution = 197, y_resolution = 197;
    bool ansi = false;
    bool ansi_long_length = false;   // the 6-byte length form
};

// The record of the views: ISO unless the header says ANSI.
std::vector<uint8_t> Finger_Record(const std::vector<View>& views, const Header& h = {});

// n ordinary minutiae spread over a 300 x 400 image, types 1 and 2.
std::vector<RawM> Spread(int n, int quality = 50);

}  // namespace test
}  // namespace velquist
